// The systemd watchdog: while the event loop turns, a timer on it tells systemd
// "WATCHDOG=1"; a loop that is wedged sends nothing, and systemd restarts the service once
// WatchdogSec= has passed without a ping.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "logging/logger.hpp"

namespace pillarwell::cmd {

// The watchdog timeout systemd asks for, the way sd_watchdog_enabled(3) reads it: the
// microseconds of WATCHDOG_USEC (a positive decimal integer), provided WATCHDOG_PID is
// unset or names this process. Absent otherwise (no watchdog, or another process's).
std::optional<std::chrono::microseconds> WatchdogTimeout();

// Pings systemd from the loop it runs on.
class Watchdog {
 public:
  // The period between pings: half of the timeout, as systemd recommends.
  static std::chrono::microseconds PeriodFor(std::chrono::microseconds timeout) {
    return timeout / 2;
  }

  Watchdog(base::Executor ex, std::chrono::microseconds period, logging::LoggerPtr log);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Sends "WATCHDOG=1" at once and then every period until Stop(). Call once.
  void Start();
  // Ends the pings; the loop must turn again for the task to end (see Stopped).
  void Stop();
  // Waits until the ping task has ended after Stop() (at once when it never started).
  base::ErrTask Stopped();

 private:
  struct State;
  static base::ErrTask Run(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace pillarwell::cmd
