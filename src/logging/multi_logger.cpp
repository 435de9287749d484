/*
 * Passes logging, debug, prefix, setup and shutdown calls to a map of named destinations through
 * FanOut, which holds the map lock shared while it calls them in turn. The adding operations claim
 * an identifier first, then check or build the destination, and then emplace it under the
 * exclusive lock. That emplace, not the claim, finally decides who owns an identifier. The prefix
 * has its own mutex, so reading it does not wait for a running fan-out.
 */
#include "logging/multi_logger.hpp"

#include <sys/stat.h>

#include "logging/errors.hpp"
#include "logging/file_logger.hpp"
#include "logging/get_logger.hpp"
#include "logging/journal.hpp"
#include "logging/log_writer.hpp"
#include "logging/null_logger.hpp"
#include "logging/severity.hpp"
#include "logging/std_logger.hpp"
#include "logging/syslog_logger.hpp"
#include "logging/system_paths.hpp"
#include "logging/systemd_logger.hpp"
#include "logging/uuid.hpp"
#include "multierr/multi_error.hpp"
#include "paths/paths.hpp"

namespace pillarwell::logging {

// The shared lock is held for the whole loop, so no destination can be removed while it is being
// called. For the same reason an operation run here must not add or remove loggers on this object:
// it would wait for a lock its own thread holds. One failure does not stop the loop: if "a" fails
// and "b" works, "b" is still called and two errors come back.
errs::Error MultiLogger::FanOut(std::string_view name, const Op& op) {
  multierr::Collector errs;
  std::shared_lock lock(map_mu_);
  for (const auto& [id, logger] : loggers_) {
    if (auto err = op(*logger)) {
      errs.Add(base::gofmt::Errorf(
          "error on %v for logger %v; follows (may be out of order):", name, id));
      errs.Add(err);
    }
  }
  return errs.ToError();
}

errs::Error MultiLogger::Log(Severity sev, std::string_view msg,
                             const std::span<const base::gofmt::Arg>* args) {
  return LogAt(sev, msg, args, base::SourceLocation::current());
}

errs::Error MultiLogger::LogAt(Severity sev, std::string_view msg,
                               const std::span<const base::gofmt::Arg>* args,
                               const base::SourceLocation& where) {
  // The operation name goes into the error text, so a failure at kErr reads "error on Err for
  // logger ...".
  return FanOut(OperationName(sev), [&](Logger& l) { return l.LogAt(sev, msg, args, where); });
}

errs::Error MultiLogger::DoDebug(bool enable) {
  // Stored before the fan-out because the adding operations read this flag for the destinations
  // they build.
  EnableDebug.store(enable);
  return FanOut("DoDebug", [&](Logger& l) { return l.DoDebug(enable); });
}

errs::Result<std::string> MultiLogger::GetPrefix() const {
  std::lock_guard lock(prefix_mu_);
  return {prefix_, nullptr};
}

errs::Error MultiLogger::SetPrefix(std::string prefix) {
  {
    // The lock covers only the assignment, so readers of the prefix need not wait for slow
    // destinations. The text is copied, not moved, because the fan-out below still reads it.
    std::lock_guard lock(prefix_mu_);
    prefix_ = prefix;
  }
  return FanOut("SetPrefix", [&](Logger& l) { return l.SetPrefix(prefix); });
}

errs::Error MultiLogger::Setup() {
  return FanOut("Setup", [](Logger& l) { return l.Setup(); });
}

errs::Error MultiLogger::Shutdown() {
  return FanOut("Shutdown", [](Logger& l) { return l.Shutdown(); });
}

std::shared_ptr<LineLogger> MultiLogger::ToLogger(logPrio prio) {
  return MakeLogWriter(*this, prio);
}

std::map<std::string, LoggerPtr> MultiLogger::Loggers() const {
  std::shared_lock lock(map_mu_);
  // The copied map shares ownership, so its destinations stay alive even after RemoveLogger.
  return loggers_;
}

// Only a check: the lock is released on return and nothing is reserved. Two threads can both be
// given the same free identifier, so callers must still test the result of emplace.
errs::Result<std::string> MultiLogger::ClaimId(std::string id) const {
  if (id.empty()) id = NewUUIDv4();
  std::shared_lock lock(map_mu_);
  if (loggers_.count(id)) return {id, ErrExistingLogger};
  return {id, nullptr};
}

// The map lock is dropped before Setup, so a slow setup does not block other threads. They can
// already reach the new destination by then. After a failed Setup the identifier stays in use
// until RemoveLogger.
errs::Error MultiLogger::Insert(std::string id, LoggerPtr logger) {
  {
    std::unique_lock lock(map_mu_);
    if (!loggers_.emplace(id, logger).second) return ErrExistingLogger;
  }
  if (auto err = logger->Setup()) return err;  // it stays in the map
  auto [pfx, err] = logger->GetPrefix();
  // Goes to the new destination alone, and its result is ignored: a failed greeting does not fail
  // the adding.
  if (!err) logger->Debug("logger initialized of type %T with prefix %v", logger, pfx);
  return nullptr;
}

// Emplaces the logger itself instead of using Insert, so neither Setup nor the initialisation line
// is run from here.
errs::Error MultiLogger::AddDefaultLogger(std::string id, int log_flags,
                                          std::optional<std::vector<std::string>> candidates) {
  auto [key, claim_err] = ClaimId(std::move(id));
  if (claim_err) return claim_err;
  auto [logger, err] =
      GetLogger(EnableDebug.load(), GetPrefix().value, log_flags, std::move(candidates));
  if (err) {
    // An error can come with a logger, which is shut down here because it will not enter the map.
    if (logger) logger->Shutdown();
    return err;
  }
  std::unique_lock lock(map_mu_);
  if (!loggers_.emplace(key, logger).second) {
    // Released first so that Shutdown does not run under the exclusive map lock.
    lock.unlock();
    logger->Shutdown();  // added under the same identifier meanwhile
    return ErrExistingLogger;
  }
  return nullptr;
}

errs::Error MultiLogger::AddStdLogger(std::string id, bool enable_stdout, bool enable_stderr,
                                      int log_flags) {
  auto [key, err] = ClaimId(std::move(id));
  if (err) return err;
  return Insert(key, std::make_shared<StdLogger>(EnableDebug.load(), GetPrefix().value, log_flags,
                                                 enable_stdout, enable_stderr));
}

errs::Error MultiLogger::AddFileLogger(std::string id, int log_flags, std::string path) {
  // Claimed before the disk is touched, so an identifier already in use leaves no new directory or
  // file behind.
  auto [key, claim_err] = ClaimId(std::move(id));
  if (claim_err) return claim_err;
  auto [exists, err] = paths::RealPathExists(path);
  if (err) return err;
  if (!exists) {
    std::string dir = DirName(path);
    if (auto e = paths::MakeDirIfNotExist(dir)) return e;
    if (auto e = TestOpen(path)) return e;
  }
  return Insert(
      key, std::make_shared<FileLogger>(EnableDebug.load(), GetPrefix().value, log_flags, path));
}

errs::Error MultiLogger::AddNullLogger(std::string id) {
  auto [key, err] = ClaimId(std::move(id));
  if (err) return err;
  return Insert(key, std::make_shared<NullLogger>());
}

errs::Error MultiLogger::AddSysdLogger(std::string id) {
  auto [key, err] = ClaimId(std::move(id));
  if (err) return err;
  if (!JournalAvailable()) return ErrNoSysD;
  return Insert(key, std::make_shared<SystemDLogger>(EnableDebug.load(), GetPrefix().value));
}

// The socket is checked before anything is built, so a failed check leaves the map unchanged. Only
// the first listed path is looked at.
errs::Error MultiLogger::AddSyslogLogger(std::string id) {
  auto [key, claim_err] = ClaimId(std::move(id));
  if (claim_err) return claim_err;
  SystemPaths sp = GetSystemPaths();
  if (sp.syslog_sockets.empty()) return ErrNoSyslog;
  std::string dev_log = sp.syslog_sockets.front();
  auto [st, err] = paths::RealPathExistsStat(dev_log);
  if (err) return err;
  if (!st) return ErrNoSyslog;
  if (S_ISREG(st->st_mode)) return ErrInvalidDevLog;
  return Insert(key, std::make_shared<SyslogLogger>(EnableDebug.load(), GetPrefix().value));
}

errs::Error MultiLogger::AddLogger(std::string id, LoggerPtr logger) {
  // FanOut dereferences map entries without a null check, so a null logger is replaced by one that
  // drops everything.
  if (!logger) logger = std::make_shared<NullLogger>();
  auto [key, err] = ClaimId(std::move(id));
  if (err) return err;
  std::unique_lock lock(map_mu_);
  if (!loggers_.emplace(key, std::move(logger)).second) return ErrExistingLogger;
  return nullptr;
}

errs::Error MultiLogger::RemoveLogger(const std::string& id) {
  // Waits for running fan-outs to finish. The destination is destroyed here if the map held the
  // last reference.
  std::unique_lock lock(map_mu_);
  if (loggers_.erase(id) == 0) return ErrNoEntry;
  return nullptr;
}

}  // namespace pillarwell::logging
