/*
 * Builds complete log lines and passes each to a replaceable output in a single call. Output
 * composes header, prefix and text under the writer's mutex, which the setters also take, so a
 * line sees one consistent set of flags, prefix and output. The outputs range from a file
 * descriptor to a tee over several writers.
 */
#include "logging/line_writer.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "paths/paths.hpp"

namespace pillarwell::logging {

errs::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return paths::NewPathError("write", "fd " + std::to_string(fd_), errno);
    }
    // A short write is normal for some descriptors; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// A failing output does not stop the others from getting the data; the first error is the one
// returned.
errs::Error TeeWriter::Write(std::string_view data) {
  errs::Error first;
  for (const auto& out : outs_) {
    if (auto err = out->Write(data); err && !first) first = err;
  }
  return first;
}

LineWriter::LineWriter(std::shared_ptr<Writer> out, std::string prefix, int flags)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

namespace {

// Pads with zeros to at least `width` digits: 7 with width 2 gives "07", while width 1 adds no
// padding.
void AppendInt(std::string& buf, long v, int width) {
  char tmp[24];
  int n = std::snprintf(tmp, sizeof(tmp), "%0*ld", width, v);
  buf.append(tmp, static_cast<size_t>(n));
}

void FormatHeader(std::string& buf, int flags, const std::string& prefix,
                  const struct timespec& now, const base::SourceLocation& where) {
  if ((flags & Lmsgprefix) == 0) buf += prefix;
  if (flags & (Ldate | Ltime | Lmicroseconds)) {
    struct tm tm {};
    if (flags & LUTC) {
      gmtime_r(&now.tv_sec, &tm);
    } else {
      localtime_r(&now.tv_sec, &tm);
    }
    if (flags & Ldate) {
      // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as "2024/01/05".
      AppendInt(buf, tm.tm_year + 1900L, 4);
      buf.push_back('/');
      AppendInt(buf, tm.tm_mon + 1, 2);
      buf.push_back('/');
      AppendInt(buf, tm.tm_mday, 2);
      buf.push_back(' ');
    }
    // Lmicroseconds brings the time with it even when Ltime is not set.
    if (flags & (Ltime | Lmicroseconds)) {
      AppendInt(buf, tm.tm_hour, 2);
      buf.push_back(':');
      AppendInt(buf, tm.tm_min, 2);
      buf.push_back(':');
      AppendInt(buf, tm.tm_sec, 2);
      if (flags & Lmicroseconds) {
        buf.push_back('.');
        // Nanoseconds are cut down to microseconds: 1234567 becomes 1234 and prints as "001234".
        AppendInt(buf, now.tv_nsec / 1000, 6);
      }
      buf.push_back(' ');
    }
  }
  if (flags & (Lshortfile | Llongfile)) {
    std::string_view file = where.file_name();
    // Lshortfile wins when both file flags are set.
    if (flags & Lshortfile) {
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
      }
    }
    if (file.empty()) file = "???";
#ifdef PW_BUILD_ROOT
    // Compiler caches may hand the compiler a path relative to the build directory; the long
    // form is the absolute one.
    if (!(flags & Lshortfile) && file.front() != '/' && file != "???") {
      buf += (std::filesystem::path(PW_BUILD_ROOT) / file).lexically_normal().string();
    } else {
      buf += file;
    }
#else
    buf += file;
#endif
    buf.push_back(':');
    AppendInt(buf, static_cast<long>(where.line()), 1);
    buf += ": ";
  }
  if (flags & Lmsgprefix) buf += prefix;
}

}  // namespace

errs::Error LineWriter::Output(const base::SourceLocation& where, std::string_view text) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Held until the write returns, so lines do not mix and SetOutput cannot return while a line is
  // still going to the former output. An output must therefore not call back into this writer.
  std::lock_guard lock(mu_);
  std::string line;
  line.reserve(prefix_.size() + text.size() + 64);
  FormatHeader(line, flags_, prefix_, now, where);
  line.append(text);
  // Adds a newline only where the text lacks one, so an empty text still gives a full line.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return out_ ? out_->Write(line) : nullptr;
}

void LineWriter::Fatal(std::string_view text, base::SourceLocation where) {
  Output(where, text);
  // Output has released the mutex by now, so exit handlers and static destructors can still log
  // through this writer.
  std::exit(1);
}

void LineWriter::Panic(std::string_view text, base::SourceLocation where) {
  Output(where, text);
  std::abort();
}

int LineWriter::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void LineWriter::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

std::string LineWriter::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

void LineWriter::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void LineWriter::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

// The returned pointer keeps the output object alive even if SetOutput replaces it meanwhile.
std::shared_ptr<Writer> LineWriter::GetWriter() const {
  std::lock_guard lock(mu_);
  return out_;
}

}  // namespace pillarwell::logging
