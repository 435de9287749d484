// OneSlot: a queue with room for exactly one value, for coroutines on one loop. Sending never
// blocks: a value sent while the slot is full (or after Close) is dropped and TrySend says
// so. Receive waits for a value; after Close it drains the value left, then yields nullopt.
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "base/async.hpp"

namespace pillarwell::vaultapp {

template <class T>
class OneSlot {
 public:
  explicit OneSlot(base::Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  bool TrySend(T v) {
    if (closed_ || value_) return false;
    value_.emplace(std::move(v));
    timer_.cancel();
    return true;
  }

  std::optional<T> TryReceive() {
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Waits for a value. nullopt when the slot is closed and empty, or when the wait is
  // cancelled.
  asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      if (value_) co_return TryReceive();
      if (closed_) co_return std::nullopt;
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  void Close() {
    closed_ = true;
    timer_.cancel();
  }
  bool IsClosed() const { return closed_; }
  bool HasValue() const { return value_.has_value(); }

 private:
  std::optional<T> value_;
  bool closed_ = false;
  asio::steady_timer timer_;
};

}  // namespace pillarwell::vaultapp
