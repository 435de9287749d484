/*
 * Delivers messages to a local syslog socket over one connection per severity, each with its own
 * priority number. Log formats the text and picks the connection by severity; the connection adds
 * the header, sends, and reconnects once if that fails. Each connection guards its descriptor and
 * tag with its own mutex, while the logger's mutex guards the prefix. Setup opens the connections
 * early, but a write opens a closed one by itself.
 */
#include "logging/syslog_logger.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "logging/log_writer.hpp"
#include "logging/severity.hpp"
#include "logging/system_paths.hpp"
#include "multierr/multi_error.hpp"
#include "paths/paths.hpp"

namespace pillarwell::logging {

SyslogConnection::~SyslogConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyslogConnection::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

errs::Error SyslogConnection::Connect(std::string tag) {
  std::lock_guard lock(mu_);
  tag_ = std::move(tag);
  return ConnectLocked();
}

void SyslogConnection::SetTag(std::string tag) {
  std::lock_guard lock(mu_);
  tag_ = std::move(tag);
}

// The caller must hold mu_. Any old socket is closed first, then each path is tried as datagram
// and as stream until one connects. If none does, fd_ stays -1 and the next Write tries again.
errs::Error SyslogConnection::ConnectLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (const std::string& path : GetSystemPaths().syslog_sockets) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the ending zero that addr{} supplies: with the 108-byte
    // sun_path of Linux, up to 107 characters fit.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) continue;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A socket of the wrong type fails to connect, so the loop finds out which type the listener
    // uses.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return nullptr;
      }
      ::close(fd);
    }
  }
  return errs::Error::New("Unix syslog delivery error");
}

errs::Error SyslogConnection::WriteLocked(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
  std::string tag = tag_.empty() ? std::string(program_invocation_name) : tag_;
  // With priority 11, tag "app" and process 42, a line looks like "<11>Jan 15 09:07:03 app[42]:
  // text".
  std::string line = "<" + std::to_string(priority_) + ">" + stamp + " " + tag + "[" +
                     std::to_string(getpid()) + "]: ";
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return paths::NewPathError("write", "syslog", errno);
    }
    if (!stream_) break;  // a datagram goes whole or not at all
    // A stream may accept only part of the line: if 60 of 100 bytes went out, the next round sends
    // the remaining 40.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

errs::Error SyslogConnection::Write(std::string_view msg) {
  std::lock_guard lock(mu_);
  // The first failure is not reported, as the socket may merely be stale, for example after the
  // syslog daemon restarted. The message is sent again on a new connection, and that result is
  // returned.
  if (fd_ >= 0 && !WriteLocked(msg)) return nullptr;
  if (auto err = ConnectLocked()) return err;
  return WriteLocked(msg);
}

errs::Error SyslogConnection::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return nullptr;
  int fd = fd_;
  // Cleared before the close, so the connection counts as closed even when close fails and the
  // descriptor is not closed twice.
  fd_ = -1;
  if (::close(fd) != 0) return paths::NewPathError("close", "syslog", errno);
  return nullptr;
}

SyslogLogger::SyslogLogger(bool enable_debug, std::string prefix)
    : EnableDebug(enable_debug), prefix_(std::move(prefix)) {
  for (Severity sev : kSeverities) {
    // The severity number is the index, which Log relies on: kErr sits at 3 with priority 8 + 3 =
    // 11.
    conns_[static_cast<int>(sev)] =
        std::make_unique<SyslogConnection>(SyslogPriority(sev), prefix_);
  }
}

namespace {

// The order the connections are kept in: alert, critical, debug, emergency, error,
// informational, notice, warning.
constexpr Severity kConnOrder[] = {Severity::kAlert,  Severity::kCrit,   Severity::kDebug,
                                   Severity::kEmerg,  Severity::kErr,    Severity::kInfo,
                                   Severity::kNotice, Severity::kWarning};

}  // namespace

std::string SyslogLogger::Tag() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

errs::Error SyslogLogger::Log(Severity sev, std::string_view msg,
                              const std::span<const base::gofmt::Arg>* args) {
  // Suppressed debug messages count as success and are not formatted.
  if (sev == Severity::kDebug && !EnableDebug.load()) return nullptr;
  std::string text = args != nullptr ? base::gofmt::Sprintf(msg, *args) : std::string(msg);
  if (auto err = conns_[static_cast<int>(sev)]->Write(text)) {
    return errs::Error::Wrap(
        err, base::gofmt::Format("could not write %v to syslog USER:%v facility/level", text,
                                 SyslogLevelName(sev)));
  }
  return nullptr;
}

errs::Error SyslogLogger::DoDebug(bool enable) {
  EnableDebug.store(enable);
  return nullptr;
}

errs::Result<std::string> SyslogLogger::GetPrefix() const { return {Tag(), nullptr}; }

errs::Error SyslogLogger::SetPrefix(std::string prefix) {
  {
    // The lock must end with this block, because Tag() below takes mu_ again.
    std::lock_guard lock(mu_);
    prefix_ = std::move(prefix);
  }
  multierr::Collector errs;
  std::string tag = Tag();
  for (Severity sev : kConnOrder) {
    auto& conn = conns_[static_cast<int>(sev)];
    // An open connection is reopened under the new tag. A closed one only stores it, so setting
    // the prefix before Setup opens no socket.
    if (conn->IsOpen()) {
      errs.Add(conn->Close());
      errs.Add(conn->Connect(tag));
    } else {
      conn->SetTag(tag);
    }
  }
  return errs.ToError();
}

errs::Error SyslogLogger::Setup() {
  multierr::Collector errs;
  std::string tag = Tag();
  // A failed connection does not stop the others from being tried.
  for (Severity sev : kConnOrder) errs.Add(conns_[static_cast<int>(sev)]->Connect(tag));
  return errs.ToError();
}

// Can be repeated, since closing a closed connection succeeds. A later Log opens its connection
// again.
errs::Error SyslogLogger::Shutdown() {
  multierr::Collector errs;
  for (Severity sev : kConnOrder) errs.Add(conns_[static_cast<int>(sev)]->Close());
  return errs.ToError();
}

std::shared_ptr<LineLogger> SyslogLogger::ToLogger(logPrio prio) {
  return MakeLogWriter(*this, prio);
}

}  // namespace pillarwell::logging
