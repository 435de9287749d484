#include "conf/roster_password.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/gofmt.hpp"
#include "paths/paths.hpp"

namespace pillarwell::conf {
namespace {

struct Installed {
  std::mutex mu;
  bool loaded = false;
  std::optional<std::string> password;
  errs::Error err;
};

Installed& State() {
  static Installed state;
  return state;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

errs::Result<std::optional<std::string>> ReadRosterPasswordFile(const std::string& path) {
  // Non-blocking so that a FIFO planted at the path cannot stall start-up.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {std::nullopt, nullptr};
    return {std::nullopt, paths::NewPathError("open", path, errno)};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {std::nullopt, paths::NewPathError("stat", path, errno)};
  const auto fail = [&](const char* why) {
    return errs::Result<std::optional<std::string>>(
        std::nullopt, base::gofmt::Errorf("roster password file %s %s", path, why));
  };
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  if ((st.st_mode & S_IRWXO) != 0)
    return fail("is accessible by others (mode must be 0600 or 0640)");
  if ((st.st_mode & S_IWGRP) != 0)
    return fail("is writable by its group (mode must be 0600 or 0640)");
  if (st.st_uid != 0 && st.st_uid != geteuid()) return fail("is owned by another user");
  if (static_cast<size_t>(st.st_size) > kMaxRosterPasswordSize) {
    return fail("is larger than 4096 bytes");
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, paths::NewPathError("read", path, errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxRosterPasswordSize) return fail("is larger than 4096 bytes");
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.empty()) return {std::nullopt, nullptr};
  return {std::move(text), nullptr};
}

errs::Error LoadRosterPassword() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.loaded) return s.err;
  const char* env = std::getenv(kRosterPasswordEnv);
  const std::string path = (env != nullptr && *env != '\0') ? env : kRosterPasswordPath;
  auto [password, err] = ReadRosterPasswordFile(path);
  s.loaded = true;
  s.password = std::move(password);
  s.err = err;
  return err;
}

void SetRosterPassword(std::optional<std::string> password) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.loaded = true;
  s.password = std::move(password);
  s.err = nullptr;
}

std::optional<std::string> RosterPassword() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.password;
}

}  // namespace pillarwell::conf
