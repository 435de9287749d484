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
    const uint64_t more = total - held_;
    if (share_ && !share_->TryCharge(more)) return false;
    if (!budget_->TryCharge(more)) {
      if (share_) share_->Release(more);
      return false;
    }
  } else {
    budget_->Release(held_ - total);
    if (share_) share_->Release(held_ - total);
  }
  held_ = total;
  return true;
}

}  // namespace pillarwell::server::listener
