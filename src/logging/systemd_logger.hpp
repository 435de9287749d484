// SystemDLogger: entries in the systemd journal, sent over its native socket. Each entry
// carries MESSAGE, PRIORITY (0-7), DOCUMENTATION, SYSLOG_FACILITY "1" and SYSLOG_IDENTIFIER
// (the prefix exactly as set).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "logging/journal.hpp"
#include "logging/logger.hpp"

namespace pillarwell::logging {

// The DOCUMENTATION value of every journal entry.
inline constexpr std::string_view kJournalDocumentation =
    "file:///usr/share/doc/pillarwell/README.md";

class SystemDLogger final : public Logger {
 public:
  SystemDLogger(bool enable_debug, std::string prefix)
      : EnableDebug(enable_debug), prefix_(std::move(prefix)) {}

  // A failed send is returned as "could not send to Journald" (wrapping the cause).
  errs::Error Log(Severity sev, std::string_view msg,
                  const std::span<const base::gofmt::Arg>* args) override;
  errs::Error DoDebug(bool enable) override;
  bool GetDebug() const override { return EnableDebug.load(); }
  errs::Result<std::string> GetPrefix() const override;
  errs::Error SetPrefix(std::string prefix) override;
  errs::Error Setup() override { return nullptr; }
  errs::Error Shutdown() override { return nullptr; }
  std::shared_ptr<LineLogger> ToLogger(logPrio prio) override;
  std::string TypeName() const override { return "*logging.SystemDLogger"; }

  std::atomic<bool> EnableDebug;

 private:
  mutable std::mutex mu_;
  std::string prefix_;
  JournalConnection conn_;
};

}  // namespace pillarwell::logging
