/*
 * Supplies the system-clock TimeSource: one shared object without state that reads the wall clock
 * and hands out steady timers, so setting the system clock moves Now() but not a wait under way.
 */
#include "vaultapp/time_source.hpp"

namespace pillarwell::vaultapp {
namespace {

class RealTime final : public TimeSource {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  std::unique_ptr<asio::steady_timer> NewTimer(base::Executor ex,
                                               std::chrono::nanoseconds d) override {
    return std::make_unique<asio::steady_timer>(ex, d);
  }
};

}  // namespace

std::shared_ptr<TimeSource> RealTimeSource() {
  static const std::shared_ptr<TimeSource> kReal = std::make_shared<RealTime>();
  return kReal;
}

}  // namespace pillarwell::vaultapp
