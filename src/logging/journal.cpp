/*
 * Sends entries to journald over a Unix datagram socket. Send opens the socket on first use,
 * encodes the fields and tries one datagram; if the kernel finds it too big, the same bytes go
 * into a sealed memory file whose descriptor is sent instead. The socket is never connected, so
 * the destination is looked up and given with each send.
 */
#include "logging/journal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/system_paths.hpp"
#include "paths/paths.hpp"

namespace pillarwell::logging {
namespace {

errs::Error SysError(const char* op, const std::string& path, int e) {
  return paths::NewPathError(op, path, e);
}

// Fills `addr` for `path`; false when the path does not fit.
bool MakeAddr(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the memset above has already put there.
  // On Linux sun_path has 108 bytes, so 107 is the longest path accepted.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Passes `data` as a sealed memory file: the form journald takes for entries bigger than a
// datagram.
errs::Error SendAsMemfd(int sock, const std::string& data, const sockaddr_un& addr,
                        socklen_t addr_len, const std::string& path) {
  int mfd = memfd_create("journal-entry", MFD_ALLOW_SEALING | MFD_CLOEXEC);
  if (mfd < 0) return SysError("memfd_create", path, errno);
  size_t off = 0;
  // A write may take only part of the data, so `off` advances by what was written until all of it
  // is in the file.
  while (off < data.size()) {
    ssize_t n = ::write(mfd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(mfd);
      return SysError("write", "memfd", e);
    }
    off += static_cast<size_t>(n);
  }
  // Sealing has to follow the writes, since F_SEAL_WRITE forbids further ones. F_SEAL_SEAL then
  // fixes the set of seals itself.
  if (fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int e = errno;
    ::close(mfd);
    return SysError("fcntl", "memfd", e);
  }
  // The message carries no ordinary data, only this control block with the descriptor; the
  // alignment is what cmsghdr access requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_un*>(&addr);
  msg.msg_namelen = addr_len;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &mfd, sizeof(int));
  ssize_t rc;
  do {
    rc = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno. The descriptor can be closed now because a sent
  // message holds its own reference to the file.
  int e = errno;
  ::close(mfd);
  if (rc < 0) return SysError("sendmsg", path, e);
  return nullptr;
}

}  // namespace

std::string EncodeJournalEntry(const JournalFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    out += key;
    // Only a newline forces the binary form. The value "a\nb" is written as the key, a newline,
    // the length 3 in eight bytes, the three bytes and a closing newline.
    if (value.find('\n') == std::string::npos) {
      out.push_back('=');
      out += value;
    } else {
      out.push_back('\n');
      uint64_t n = value.size();
      // Lowest byte first whatever the host's byte order: 300 gives 0x2C, 0x01 and six zero bytes.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      out += value;
    }
    out.push_back('\n');
  }
  return out;
}

bool JournalAvailable() {
  std::string path = GetSystemPaths().journal_socket;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddr(path, addr, len)) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

JournalConnection::~JournalConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// After a failure fd_ stays negative, so the next Send tries again. Once opened, it does not
// change until the destructor, which is why Send reads it without the lock.
errs::Error JournalConnection::EnsureSocket() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return nullptr;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return SysError("socket", "unixgram", errno);
  return nullptr;
}

errs::Error JournalConnection::Send(const JournalFields& fields) {
  if (auto err = EnsureSocket()) return err;
  std::string path = GetSystemPaths().journal_socket;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddr(path, addr, len)) return SysError("sendto", path, ENAMETOOLONG);
  std::string data = EncodeJournalEntry(fields);
  ssize_t rc;
  do {
    rc = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                  len);
  } while (rc < 0 && errno == EINTR);
  if (rc >= 0) return nullptr;
  if (errno == EMSGSIZE || errno == ENOBUFS) return SendAsMemfd(fd_, data, addr, len, path);
  return SysError("sendto", path, errno);
}

}  // namespace pillarwell::logging
