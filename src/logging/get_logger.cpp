/*
 * Picks a log destination by probing the system, then names it and sets it up. The probes run from
 * the journal through syslog to candidate files, and the first that succeeds decides the type.
 * File probing has side effects: it can create directories and an empty log file before any logger
 * exists.
 */
#include "logging/get_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/file_logger.hpp"
#include "logging/journal.hpp"
#include "logging/std_logger.hpp"
#include "logging/syslog_logger.hpp"
#include "logging/system_paths.hpp"
#include "logging/systemd_logger.hpp"
#include "paths/paths.hpp"

namespace pillarwell::logging {

std::vector<std::string> DefaultLogFiles() {
  return {"/var/log/pillarwell.log", "~/.local/log/pillarwell.log"};
}

errs::Error TestOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return paths::NewPathError("open", path, errno);
  ::close(fd);
  return nullptr;
}

// The slash is kept in the part given to Clean, so "/a.log" passes "/" and not an empty string,
// while "/var/log/a.log" passes "/var/log/".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return paths::Clean(path.substr(0, slash + 1));
}

namespace {

// The first candidate that can be opened for appending, canonicalised; empty when none.
std::string FirstWritable(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string path = candidate;
    auto [exists, err] = paths::RealPathExists(path);
    // A failed lookup counts as a missing file, so the directory is still tried before the
    // candidate is given up.
    if (err) exists = false;
    if (!exists) {
      std::string dir = DirName(path);
      if (paths::MakeDirIfNotExist(dir)) continue;
    }
    // The probe creates a missing file, so the candidate returned exists from here on.
    if (TestOpen(path)) continue;
    return path;
  }
  return "";
}

// True when the syslog socket exists and is not a regular file.
bool SyslogUsable() {
  SystemPaths sp = GetSystemPaths();
  // Only the first configured socket decides; later entries are not looked at.
  if (sp.syslog_sockets.empty()) return false;
  std::string dev_log = sp.syslog_sockets.front();
  auto [st, err] = paths::RealPathExistsStat(dev_log);
  return st && !err && !S_ISREG(st->st_mode);
}

}  // namespace

errs::Result<LoggerPtr> GetLogger(bool enable_debug, std::string prefix, int log_flags,
                                  std::optional<std::vector<std::string>> candidates) {
  LoggerPtr dest;
  const std::string def(kDefaultPrefix);
  if (JournalAvailable()) {
    dest = std::make_shared<SystemDLogger>(enable_debug, def);
  } else if (SyslogUsable()) {
    dest = std::make_shared<SyslogLogger>(enable_debug, def);
  } else {
    std::string file = FirstWritable(candidates ? *candidates : DefaultLogFiles());
    if (!file.empty()) {
      dest = std::make_shared<FileLogger>(enable_debug, def, log_flags, file);
    } else {
      dest = std::make_shared<StdLogger>(enable_debug, def, log_flags, false, false);
    }
  }
  // The marker is a single NUL character, so an empty prefix remains a real request for no prefix.
  if (prefix != kKeepDefaultPrefix) {
    if (auto err = dest->SetPrefix(std::move(prefix))) return {dest, err};
  }
  // Runs after SetPrefix so that the destination is set up with its final prefix.
  if (auto err = dest->Setup()) return {dest, err};
  auto [pfx, err] = dest->GetPrefix();
  if (!err) dest->Debug("logger initialized of type %T with prefix %v", dest, pfx);
  return {dest, err};
}

}  // namespace pillarwell::logging
