/*
 * Turns a path as a user types it into a canonical absolute one, reports what is there and creates
 * missing directories. The calls are layered: MakeDirIfNotExist and RealPathExists go through
 * RealPathExistsStat, which calls RealPath, which calls ExpandHome, with Clean doing the lexical
 * work. The layers rewrite the caller's string in place, so after a late failure it may already
 * hold the expanded form. Failed system calls on a path come back as PathError values, from which
 * ErrnoOf recovers the error number.
 */
#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/gofmt.hpp"

namespace pillarwell::paths {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  // Lowers the first letter only when the second is not a capital too: "No such file" becomes "no
  // such file", while a text that opens with an acronym stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

errs::Error NewPathError(std::string op, std::string path, int errnum) {
  return errs::Error(std::make_shared<PathError>(std::move(op), std::move(path), errnum));
}

int ErrnoOf(const errs::Error& err) {
  const PathError* pe = errs::As<PathError>(err);
  return pe ? pe->errnum() : 0;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer backtrack
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // Copies elements from path to out, adding separators itself. For "a/../../b", out goes "a", "",
  // "..", "../b".
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Testing for the end of the path here also keeps the path[r + 1] read of the next branch in
      // bounds.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with its slash: "/a/b" shrinks to "/a", and "/a" stops
        // at dotdot, which leaves the root slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Moves the mark past the ".." just written, so that a later ".." adds another one instead
        // of erasing it. A rooted path gets neither branch, so "/.." stays "/".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Home directory of `name` (the current user when empty) from the user database.
errs::Result<std::string> LookupHome(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc;
  for (;;) {
    rc = name.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result)
                      : getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again.
    // Starting from 16384 bytes, the last attempt has 2 MiB.
    if (rc != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    if (name.empty()) {
      return {"", base::gofmt::Errorf("user: lookup userid %v: %v", static_cast<uint64_t>(getuid()),
                                      ErrnoText(rc))};
    }
    return {"", base::gofmt::Errorf("user: lookup username %v: %v", name, ErrnoText(rc))};
  }
  // A return code of 0 with a null result is how these calls say that no entry matched.
  if (result == nullptr) {
    if (name.empty()) {
      return {"", base::gofmt::Errorf("user: unknown userid %v", static_cast<uint64_t>(getuid()))};
    }
    return {"", base::gofmt::Errorf("user: unknown user %v", name)};
  }
  // pw_dir points into buf, so the text has to be copied into the result before buf goes away.
  return {pw.pw_dir ? pw.pw_dir : "", nullptr};
}

// The working directory: $PWD when it names the same directory (keeps the path the user
// sees when it goes through a symbolic link), else getcwd.
errs::Result<std::string> WorkingDir() {
  struct stat dot;
  if (stat(".", &dot) != 0) return {"", NewPathError("stat", ".", errno)};
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    // Device and inode together identify a directory, so a PWD left over from another place fails
    // this test and getcwd decides.
    if (stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return {pwd, nullptr};
    }
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return {buf.data(), nullptr};
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return {"", NewPathError("getwd", ".", errno)};
    }
    buf.resize(buf.size() * 2);
  }
}

// Go's os.MkdirAll.
errs::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NewPathError("mkdir", path, ENOTDIR);
  }
  // Finds the parent by skipping trailing slashes and then the last element: for "/a/b/", i is 4
  // and j is 3, so the recursion gets "/a". With j at 0 or 1 the parent is the working directory
  // or the root, which ends the recursion.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto err = MkdirAll(path.substr(0, j - 1), perm)) return err;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    // Saved first because lstat may overwrite errno.
    int e = errno;
    // Someone else may have created it meanwhile.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return NewPathError("mkdir", path, e);
  }
  return nullptr;
}

}  // namespace

errs::Error ExpandHome(std::string& path) {
  if (path.empty()) return errs::Error::New("empty path");
  if (path[0] != '~') return nullptr;
  size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so name is "bob" and rest is "/x".
  std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string home;
  // HOME speaks only for the current user, so "~name" skips it. If it is unset or empty, home
  // stays empty and the user database is asked.
  if (name.empty()) {
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] != '\0') home = env;
  }
  if (home.empty()) {
    auto [h, err] = LookupHome(name);
    if (err) return err;
    home = std::move(h);
  }
  path = Clean(rest.empty() ? home : home + "/" + rest);
  return nullptr;
}

errs::Error RealPath(std::string& path) {
  if (auto err = ExpandHome(path)) return err;
  // path cannot be empty here: ExpandHome refuses an empty one and Clean gives at least ".".
  if (path[0] == '/') {
    path = Clean(path);
    return nullptr;
  }
  auto [wd, err] = WorkingDir();
  if (err) return err;
  path = Clean(wd + "/" + path);
  return nullptr;
}

errs::Result<std::optional<struct stat>> RealPathExistsStat(std::string& path) {
  if (auto err = RealPath(path)) return {std::nullopt, err};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. A path that runs through a regular file fails with ENOTDIR
    // and is reported as an error.
    if (errno == ENOENT) return {std::nullopt, nullptr};
    return {std::nullopt, NewPathError("stat", path, errno)};
  }
  return {st, nullptr};
}

errs::Result<bool> RealPathExists(std::string& path) {
  auto [st, err] = RealPathExistsStat(path);
  return {st.has_value(), err};
}

errs::Error MakeDirIfNotExist(std::string& path) {
  auto [st, err] = RealPathExistsStat(path);
  if (err) return err;
  // path is absolute and clean by now, because RealPathExistsStat rewrote it.
  if (!st) return MkdirAll(path, 0777);
  if (!S_ISDIR(st->st_mode)) {
    return base::gofmt::Errorf("path %v exists but is not a directory", path);
  }
  return nullptr;
}

}  // namespace pillarwell::paths
