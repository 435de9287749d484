/*
 * Opens, replaces and closes the descriptor behind a line writer. Setup may be called again to
 * reopen Path, for example after the file was renamed, and Shutdown leaves the line writer in
 * place with a discarding output.
 */
#include "logging/file_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logging/errors.hpp"
#include "paths/paths.hpp"

namespace pillarwell::logging {

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Error FileLogger::Setup() {
  int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    std::lock_guard lock(mu_);
    prefix_ = NormalizePrefix(prefix_);
    return paths::NewPathError("open", Path, e);
  }
  int old = fd_;
  InstallWriter(std::make_shared<FdWriter>(fd));  // no write uses `old` after this
  fd_ = fd;
  was_set_up_ = true;
  if (old >= 0) ::close(old);
  return nullptr;
}

errs::Error FileLogger::Shutdown() {
  if (!was_set_up_) return ErrInvalidArgument;
  if (fd_ < 0) return nullptr;
  // The output is swapped before the close, so no later line reaches a closed, possibly reused,
  // descriptor number.
  if (auto w = GetLineWriter()) w->SetOutput(std::make_shared<DiscardWriter>());
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return paths::NewPathError("close", Path, errno);
  return nullptr;
}

}  // namespace pillarwell::logging
