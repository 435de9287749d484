// LineDestination: what StdLogger and FileLogger share — a LineWriter they own (made by
// Setup), the debug switch, the prefix and the line-format flags. A line reads
//   <header per flags><prefix>[<TAG>] <message>
// with the prefix after the header instead when flag 64 is set.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "logging/line_writer.hpp"
#include "logging/logger.hpp"

namespace pillarwell::logging {

// A non-empty prefix loses its trailing blanks and gets exactly one ("Pillarwell" becomes
// "Pillarwell "); an empty prefix stays empty.
std::string NormalizePrefix(std::string_view prefix);

class LineDestination : public Logger {
 public:
  errs::Error Log(Severity sev, std::string_view msg,
                  const std::span<const base::gofmt::Arg>* args) override;
  errs::Error LogAt(Severity sev, std::string_view msg,
                    const std::span<const base::gofmt::Arg>* args,
                    const base::SourceLocation& where) override;
  errs::Error DoDebug(bool enable) override;
  bool GetDebug() const override { return EnableDebug.load(); }
  errs::Result<std::string> GetPrefix() const override;
  // Stores the normalised prefix and gives it to the line writer when there is one.
  errs::Error SetPrefix(std::string prefix) override;
  std::shared_ptr<LineLogger> ToLogger(logPrio prio) override;

  // The line writer with its plain operations (Print, Printf, flags, output); null before
  // Setup.
  std::shared_ptr<LineWriter> GetLineWriter() const;

  // Whether Debug writes.
  std::atomic<bool> EnableDebug;
  // Line-format flags (see LineFlags); read by Setup.
  int LogFlags;

 protected:
  LineDestination(bool enable_debug, std::string prefix, int log_flags)
      : EnableDebug(enable_debug), LogFlags(log_flags), prefix_(std::move(prefix)) {}

  // Normalises the prefix and installs a line writer writing to `out`.
  void InstallWriter(std::shared_ptr<Writer> out);

  mutable std::mutex mu_;
  std::string prefix_;
  std::shared_ptr<LineWriter> writer_;
};

}  // namespace pillarwell::logging
