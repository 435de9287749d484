#include "app/systemd.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gofmt.hpp"

namespace pillarwell::app {
namespace {

errs::Error Errno(const char* what) {
  return base::gofmt::Errorf("%v: %v", what, std::strerror(errno));
}

}  // namespace

errs::Result<bool> SdNotify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {false, nullptr};
  std::string path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return {false, errs::Error::New("notify socket path too long")};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace
  } else {
    ++len;  // include the terminating NUL
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, Errno("socket")};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    auto err = Errno("dial unixgram");
    ::close(fd);
    return {false, err};
  }
  ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  auto err = n < 0 ? Errno("write") : errs::Error();
  ::close(fd);
  if (err) return {false, err};
  return {true, nullptr};
}

bool UnderSystemd() {
  const char* dir = std::getenv("PILLARWELL_SYSTEMD_RUN_DIR");
  std::string path = (dir && *dir) ? dir : "/run/systemd/system";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool isSysd() {
  static const bool value = UnderSystemd();
  return value;
}

}  // namespace pillarwell::app
