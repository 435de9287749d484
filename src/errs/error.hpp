// Error: the value every fallible operation returns beside its result.
//
// A null Error means success. Errors are immutable and shared: copying one copies a
// reference, and the shared error values below compare by identity, so
// `err == errs::ErrBadCksum` asks "is it that very value". `Is` also looks through
// wrapping (an error made with Wrap, or any error whose Unwrap yields others, such as a
// MultiError).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pillarwell::errs {

class Error;

// The behaviour behind an Error. Derive from it for errors that carry more than a text.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // The errors this one wraps (none by default).
  virtual std::vector<Error> Unwrap() const;
  // The type name "%T" prints for this error.
  virtual std::string TypeName() const { return "*errors.errorString"; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: allows `return nullptr;` for success
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A new error with the given text. Every call makes a distinct value.
  static Error New(std::string message);
  // A new error with the given text that wraps `cause` (Is sees through it).
  static Error Wrap(Error cause, std::string message);

  // True when this is an error (not success).
  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNull() const { return impl_ == nullptr; }
  // The text; empty for success.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  std::vector<Error> Unwrap() const;
  std::string TypeName() const { return impl_ ? impl_->TypeName() : "<nil>"; }
  const ErrorImpl* Impl() const { return impl_.get(); }
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(impl_.get());
  }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return a.impl_ == nullptr; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// True when `err` is `target` or wraps it at any depth. Is(nullptr, nullptr) is true.
bool Is(const Error& err, const Error& target);

// Finds the first error in `err`'s tree whose implementation is a T.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = err.As<T>()) return p;
  for (const auto& e : err.Unwrap()) {
    if (auto* p = As<T>(e)) return p;
  }
  return nullptr;
}

// Shared error values.
extern const Error ErrApiNoSuccess;
extern const Error ErrBadCksum;
extern const Error ErrBadSocketHdr;
extern const Error ErrCustomUnmarshal;
extern const Error ErrInvalidCmd;
extern const Error ErrInvalidKey;
extern const Error ErrInvalidLicenseTime;
extern const Error ErrInvalidNums;
extern const Error ErrInvalidPwSpec;
extern const Error ErrInvalidNetBoxValue;
extern const Error ErrInvalidRealm;
extern const Error ErrMissingConf;
extern const Error ErrMissingCert;
extern const Error ErrMissingKey;
extern const Error ErrMissingMinion;
extern const Error ErrNilRosterMinionApply;
extern const Error ErrNoDataHandler;
extern const Error ErrNoDaemonServers;
extern const Error ErrNoListNetBox;
extern const Error ErrNoMinion;
extern const Error ErrNoNetBox;
extern const Error ErrNoPkiRealm;
extern const Error ErrNoPkiRole;
extern const Error ErrNoVault;
extern const Error ErrUnknownParser;

}  // namespace pillarwell::errs
