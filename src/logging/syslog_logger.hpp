// SyslogLogger: messages to the local syslog service over its UNIX socket, in the
// traditional local form "<priority>Mmm dd hh:mm:ss tag[pid]: message". One connection per
// severity, each with its priority (facility user plus the severity).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logger.hpp"

namespace pillarwell::logging {

// One connection to the syslog socket. A failed write reconnects once and tries again.
class SyslogConnection {
 public:
  SyslogConnection(int priority, std::string tag) : priority_(priority), tag_(std::move(tag)) {}
  ~SyslogConnection();
  SyslogConnection(const SyslogConnection&) = delete;
  SyslogConnection& operator=(const SyslogConnection&) = delete;

  // Connects (again) with `tag` as the tag of the following messages.
  errs::Error Connect(std::string tag);
  // Changes the tag without connecting.
  void SetTag(std::string tag);
  errs::Error Write(std::string_view msg);
  errs::Error Close();
  bool IsOpen() const;

 private:
  errs::Error ConnectLocked();
  errs::Error WriteLocked(std::string_view msg);

  const int priority_;
  mutable std::mutex mu_;
  std::string tag_;
  int fd_ = -1;
  bool stream_ = false;
};

class SyslogLogger final : public Logger {
 public:
  SyslogLogger(bool enable_debug, std::string prefix);

  // A failed write is returned as "could not write <message> to syslog USER:<LEVEL>
  // facility/level" (wrapping the cause).
  errs::Error Log(Severity sev, std::string_view msg,
                  const std::span<const base::gofmt::Arg>* args) override;
  errs::Error DoDebug(bool enable) override;
  bool GetDebug() const override { return EnableDebug.load(); }
  errs::Result<std::string> GetPrefix() const override;
  // Stores the prefix; open connections are closed and opened again with the new tag.
  errs::Error SetPrefix(std::string prefix) override;
  // Opens the eight connections; their errors are collected into one MultiError.
  errs::Error Setup() override;
  // Closes the open connections; their errors are collected into one MultiError.
  errs::Error Shutdown() override;
  std::shared_ptr<LineLogger> ToLogger(logPrio prio) override;
  std::string TypeName() const override { return "*logging.SyslogLogger"; }

  std::atomic<bool> EnableDebug;

 private:
  std::string Tag() const;

  mutable std::mutex mu_;
  std::string prefix_;
  // Indexed by severity.
  std::array<std::unique_ptr<SyslogConnection>, 8> conns_;
};

}  // namespace pillarwell::logging
