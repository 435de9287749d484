// ByteBudget: a listener's memory budget, the bytes all its connections may hold at once
// (request bytes received, answers being built or written); Lease: one connection's share.
//
// Charges are taken before the memory is allocated, so a client that would push the total
// past the limit is refused instead of allocated for. Everything runs on the listener's loop:
// no locks.
#pragma once

#include <cstdint>
#include <memory>

namespace pillarwell::server::listener {

class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}

  // Takes `n` bytes; false (taking nothing) when they do not fit.
  bool TryCharge(uint64_t n);
  void Release(uint64_t n);

  uint64_t Used() const { return used_; }
  uint64_t Limit() const { return limit_; }
  // Bytes charged since the last call of TakeChurn (which resets it): how much memory went
  // through the allocator, to decide whether giving memory back is worth it.
  uint64_t TakeChurn();

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t churn_ = 0;
};

// One connection's charges; gives them back when it is destroyed. With a `share` (the
// budget of the connection's user), every charge must fit both.
class Lease {
 public:
  explicit Lease(std::shared_ptr<ByteBudget> budget, std::shared_ptr<ByteBudget> share = nullptr)
      : budget_(std::move(budget)), share_(std::move(share)) {}
  ~Lease() { ReleaseAll(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Makes the charge at least `total` bytes; false when the budget cannot take the growth.
  bool GrowTo(uint64_t total);
  // Makes the charge exactly `total` bytes (growing may fail as with GrowTo).
  bool Set(uint64_t total);
  void ReleaseAll() { (void)Set(0); }
  uint64_t Held() const { return held_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<ByteBudget> share_;
  uint64_t held_ = 0;
};

}  // namespace pillarwell::server::listener
