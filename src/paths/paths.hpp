// Path helpers: home-directory expansion, lexical canonicalisation, existence tests and
// directory creation. The functions that canonicalise take the path by reference and
// rewrite it in place, so the caller keeps the canonical form.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::paths {

// An error of a system call on a path: "<op> <path>: <reason>", for example
// "stat /etc/x: permission denied". errno() gives the system error number.
class PathError final : public errs::ErrorImpl {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errno_(errnum) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*fs.PathError"; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

errs::Error NewPathError(std::string op, std::string path, int errnum);
// The text of a system error number in the usual lower-case form ("permission denied").
std::string ErrnoText(int errnum);
// The system error number carried by `err` (a PathError anywhere in its tree), or 0.
int ErrnoOf(const errs::Error& err);

// Lexical clean-up of a slash-separated path: repeated slashes, "." elements and ".."
// elements that follow a name are removed; ".." at the root stays the root; an empty result
// is ".".
std::string Clean(std::string_view path);

// Replaces a leading "~" (the current user: $HOME when set, else the user database) or
// "~name" (that user, from the user database) with the home directory and cleans the result.
// An empty path is the error "empty path"; a path without a leading "~" is left alone.
errs::Error ExpandHome(std::string& path);

// ExpandHome, then make the path absolute against the working directory and clean it.
// Symbolic links are not resolved.
errs::Error RealPath(std::string& path);

// RealPath, then a status query (following symbolic links). A missing path gives
// (false, no error); another failure of the query gives (false, the error).
errs::Result<bool> RealPathExists(std::string& path);

// As RealPathExists, with the status of the path when it exists (none when it is missing).
errs::Result<std::optional<struct stat>> RealPathExistsStat(std::string& path);

// Canonicalises the path like RealPathExists; if it does not exist, creates it and every
// missing parent with mode 0777 (less the umask). A path that exists but is not a directory
// is the error "path <path> exists but is not a directory".
errs::Error MakeDirIfNotExist(std::string& path);

}  // namespace pillarwell::paths
