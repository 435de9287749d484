#include "server/listener/byte_budget.hpp"

namespace pillarwell::server::listener {

bool ByteBudget::TryCharge(uint64_t n) {
  if (n > limit_ - used_) return false;
  used_ += n;
  churn_ += n;
  return true;
}

void ByteBudget::Release(uint64_t n) { used_ -= n < used_ ? n : used_; }

uint64_t ByteBudget::TakeChurn() {
  const uint64_t c = churn_;
  churn_ = 0;
  return c;
}

bool Lease::GrowTo(uint64_t total) { return total <= held_ || Set(total); }

bool Lease::Set(uint64_t total) {
  if (total > held_) {
    if (!budget_->TryCharge(total - held_)) return false;
  } else {
    budget_->Release(held_ - total);
  }
  held_ = total;
  return true;
}

}  // namespace pillarwell::server::listener
