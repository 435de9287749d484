#include "multierr/multi_error.hpp"

namespace pillarwell::multierr {

void MultiError::AddError(const errs::Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  errors_.push_back(err);
}

size_t MultiError::Count() const {
  std::lock_guard lock(mu_);
  return errors_.size();
}

std::vector<errs::Error> MultiError::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

std::string MultiError::Message() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i) out += ErrorSep;
    out += errors_[i].Message();
  }
  return out;
}

}  // namespace pillarwell::multierr
