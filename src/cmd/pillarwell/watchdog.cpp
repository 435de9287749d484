#include "cmd/pillarwell/watchdog.hpp"

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/systemd.hpp"

namespace pillarwell::cmd {
namespace {

template <class T>
std::optional<T> ParseDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::string_view s(text);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int64_t Millis(std::chrono::microseconds d) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  auto usec = ParseDecimal<uint64_t>(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0 ||
      *usec > static_cast<uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
    // Set for another process (a parent that passed its environment on): not ours.
    auto pid = ParseDecimal<int64_t>(pid_text);
    if (!pid || *pid != static_cast<int64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<int64_t>(*usec));
}

struct Watchdog::State {
  State(base::Executor e, std::chrono::microseconds p, logging::LoggerPtr l)
      : ex(e), period(p), log(std::move(l)), stop(e), done(e) {}
  base::Executor ex;
  std::chrono::microseconds period;
  logging::LoggerPtr log;
  base::Event stop;
  base::Event done;
  bool started = false;
};

Watchdog::Watchdog(base::Executor ex, std::chrono::microseconds period, logging::LoggerPtr log)
    : st_(std::make_shared<State>(ex, period, std::move(log))) {}

void Watchdog::Start() {
  if (st_->started) return;
  st_->started = true;
  auto st = st_;
  base::Spawn(st->ex, Run(st), [st](errs::Error) { st->done.Set(); });
}

void Watchdog::Stop() { st_->stop.Set(); }

base::ErrTask Watchdog::Stopped() {
  auto st = st_;
  if (st->started) co_await st->done.Wait();
  co_return nullptr;
}

base::ErrTask Watchdog::Run(std::shared_ptr<State> st) {
  using namespace asio::experimental::awaitable_operators;
  st->log->Debug("main: systemd watchdog enabled; notifying every %d ms.", Millis(st->period));
  // A failing notification is logged when it starts failing and when it works again, not
  // on every ping.
  bool failing = false;
  while (!st->stop.IsSet()) {
    errs::Error err = app::SdNotify("WATCHDOG=1").err;
    if (err && !failing) {
      st->log->Warning("main: Error when notifying the systemd watchdog: %v", err);
    } else if (!err && failing) {
      st->log->Info("main: Notifying the systemd watchdog works again.");
    }
    failing = static_cast<bool>(err);
    // The timer runs on the loop: a loop that does not turn sends nothing.
    co_await (base::Sleep(st->period) || st->stop.Wait());
  }
  co_return nullptr;
}

}  // namespace pillarwell::cmd
