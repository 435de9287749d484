// MultiError: an error that collects several errors in the order they were added and
// renders them joined by a separator. Safe to fill from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace pillarwell::multierr {

class MultiError final : public errs::ErrorImpl {
 public:
  explicit MultiError(std::string sep = "\n") : ErrorSep(std::move(sep)) {}

  // Adds `err`; a null error is ignored.
  void AddError(const errs::Error& err);
  size_t Count() const;
  bool IsEmpty() const { return Count() == 0; }
  // A snapshot of the collected errors, in order.
  std::vector<errs::Error> Errors() const;

  std::string Message() const override;
  std::vector<errs::Error> Unwrap() const override { return Errors(); }
  std::string TypeName() const override { return "*multierr.MultiError"; }

  const std::string ErrorSep;

 private:
  mutable std::mutex mu_;
  std::vector<errs::Error> errors_;
};

// A shared, fillable MultiError plus the conversion to an Error.
class Collector {
 public:
  explicit Collector(std::string sep = "\n") : m_(std::make_shared<MultiError>(std::move(sep))) {}
  void Add(const errs::Error& err) { m_->AddError(err); }
  bool IsEmpty() const { return m_->IsEmpty(); }
  size_t Count() const { return m_->Count(); }
  MultiError& Get() { return *m_; }
  // The collected errors as one Error, or success when none was added.
  errs::Error ToError() const { return m_->IsEmpty() ? errs::Error() : errs::Error(m_); }

 private:
  std::shared_ptr<MultiError> m_;
};

}  // namespace pillarwell::multierr
