// TimeSource: where the renewal loop reads the wall clock and gets its timers. Production
// uses RealTimeSource(); tests inject one that shifts "now" and shortens the waits, so the
// renewal rules can be exercised without waiting minutes.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "base/async.hpp"
#include "vaultapp/go_time.hpp"

namespace pillarwell::vaultapp {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint Now() = 0;
  // A timer that expires `d` of this source's time from now.
  virtual std::unique_ptr<asio::steady_timer> NewTimer(base::Executor ex,
                                                       std::chrono::nanoseconds d) = 0;
};

std::shared_ptr<TimeSource> RealTimeSource();

}  // namespace pillarwell::vaultapp
