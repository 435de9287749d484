// MultiLogger: the process-wide logger. It passes every call on to all of its named
// destinations and collects their errors.
//
// Every destination has been called when a call returns. The destinations are called one
// after the other on the calling thread: a destination call is a short write (a line, a
// datagram), so a task per destination would cost more than it saves; the error texts keep
// "may be out of order" because the order of the map is no contract. A failing destination
// adds two errors to the collected MultiError ("\n"): "error on <Operation> for logger
// <id>; follows (may be out of order):" and then its own error.
//
// Destinations are meant to be added and removed at start-up; the map is guarded anyway, so
// a late addition or removal is safe while other threads log.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace pillarwell::logging {

class MultiLogger final : public Logger {
 public:
  MultiLogger(bool enable_debug, std::string prefix)
      : EnableDebug(enable_debug), prefix_(std::move(prefix)) {}

  errs::Error Log(Severity sev, std::string_view msg,
                  const std::span<const base::gofmt::Arg>* args) override;
  errs::Error LogAt(Severity sev, std::string_view msg,
                    const std::span<const base::gofmt::Arg>* args,
                    const base::SourceLocation& where) override;
  // Sets its own flag, then every destination's.
  errs::Error DoDebug(bool enable) override;
  bool GetDebug() const override { return EnableDebug.load(); }
  errs::Result<std::string> GetPrefix() const override;
  // Sets its own prefix, then every destination's.
  errs::Error SetPrefix(std::string prefix) override;
  errs::Error Setup() override;
  errs::Error Shutdown() override;
  std::shared_ptr<LineLogger> ToLogger(logPrio prio) override;
  std::string TypeName() const override { return "*logging.MultiLogger"; }

  // The adding operations. An empty identifier is replaced by a random UUID; an identifier
  // in use is ErrExistingLogger.

  // Adds the destination GetLogger chooses (with this logger's debug flag and prefix); it is
  // added only when GetLogger succeeds.
  errs::Error AddDefaultLogger(std::string id, int log_flags,
                               std::optional<std::vector<std::string>> candidates = std::nullopt);
  errs::Error AddStdLogger(std::string id, bool enable_stdout, bool enable_stderr, int log_flags);
  // Canonicalises `path`; when the file is missing, creates its directory and the file first.
  errs::Error AddFileLogger(std::string id, int log_flags, std::string path);
  errs::Error AddNullLogger(std::string id);
  // ErrNoSysD when the journal is not available.
  errs::Error AddSysdLogger(std::string id);
  // ErrNoSyslog when the syslog socket is missing, ErrInvalidDevLog when it is a regular file.
  errs::Error AddSyslogLogger(std::string id);
  // Adds a destination made elsewhere (set up by the caller).
  errs::Error AddLogger(std::string id, LoggerPtr logger);
  // Removes a destination without shutting it down; ErrNoEntry when there is none.
  errs::Error RemoveLogger(const std::string& id);

  // A copy of the destination map.
  std::map<std::string, LoggerPtr> Loggers() const;

  std::atomic<bool> EnableDebug;

 private:
  using Op = std::function<errs::Error(Logger&)>;
  // Runs `op` on every destination and collects the errors under `name`.
  errs::Error FanOut(std::string_view name, const Op& op);
  // Puts `logger` under `id` (ErrExistingLogger when taken), sets it up and logs its Debug
  // initialisation line.
  errs::Error Insert(std::string id, LoggerPtr logger);
  // The identifier to use, or ErrExistingLogger.
  errs::Result<std::string> ClaimId(std::string id) const;

  mutable std::mutex prefix_mu_;
  std::string prefix_;
  mutable std::shared_mutex map_mu_;
  std::map<std::string, LoggerPtr> loggers_;
};

}  // namespace pillarwell::logging
