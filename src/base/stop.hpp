// StopState: the cooperative stop of one request's work. The connection sets it, with the
// reason, when its client hangs up, its command deadline passes or the service stops; the
// work checks it before it starts a new step (a secret, a key, a certificate), so that a
// step in flight finishes (its write completes, check-and-set keeps it safe) and nothing new
// begins. Unlike cancelling the coroutines, it never cuts a request that was already sent.
// Used on the loop thread only.
#pragma once

#include <memory>
#include <utility>

#include "errs/error.hpp"

namespace pillarwell::base {

class StopState {
 public:
  // The first reason stays.
  void Request(errs::Error reason) {
    if (!reason_) reason_ = std::move(reason);
  }
  bool Requested() const { return static_cast<bool>(reason_); }
  const errs::Error& Reason() const { return reason_; }

 private:
  errs::Error reason_;
};

using StopPtr = std::shared_ptr<StopState>;

// The reason of `stop` when one was requested, else null (a null `stop` never stops).
inline errs::Error StopReason(const StopPtr& stop) {
  return stop && stop->Requested() ? stop->Reason() : nullptr;
}

}  // namespace pillarwell::base
