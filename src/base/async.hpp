// The async kit: one event loop, structured fan-out, off-loop work, detached tasks with
// error capture, and deadlines. Everything here is meant for coroutines on one
// asio::io_context driven by one thread.
//
// Contracts:
//  * FanOut starts every task at once and waits for every one of them, also when some fail
//    or throw and also when the awaiting coroutine is cancelled (the cancellation is
//    forwarded to every child, every time, then the fan-out keeps waiting). Errors come back in
//    completion order, joined into one MultiError ("\n"). A thrown exception becomes an
//    error "panic: <what>". Nothing is cancelled early.
//  * Offload runs a function on the worker pool and resumes the caller on its own
//    executor. An exception thrown by the function is rethrown in the caller.
//  * Spawn runs a detached task; its error (or exception turned into an error) goes to
//    `on_done`, never to std::terminate.
//  * WithDeadline races an operation against a timer; the loser is cancelled and awaited.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "errs/error.hpp"

namespace pillarwell::base {

template <class T = void>
using Task = asio::awaitable<T>;
using ErrTask = asio::awaitable<errs::Error>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Turns a caught exception into an error ("panic: <what>").
errs::Error ErrorFromException(std::exception_ptr ep);

// The process's event loop: an io_context run by the calling thread.
class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }
  // Runs until Stop() or until no work is left.
  void Run();
  // Runs until `task` finishes (or the loop is stopped) and returns its error.
  errs::Error RunTask(ErrTask task);
  void Stop() { ctx_.stop(); }

 private:
  asio::io_context ctx_;
};

// The worker pool for short CPU steps (PKCS#12 encoding, passwords in bulk, heap trims):
// two threads, the machine class we run on.
asio::thread_pool& WorkerPool();
// The key threads: RSA key generation only (seconds per key), so that it never holds up the
// short steps behind it. Made at first use with the number set by SetKeyThreads (0: one per
// core); a later SetKeyThreads changes nothing.
asio::thread_pool& KeyThreads();
void SetKeyThreads(size_t n);
size_t KeyThreadCount();

// Starts every task concurrently and waits for all of them. See the contract above.
ErrTask FanOut(std::vector<ErrTask> tasks);
// FanOut over fn(0) .. fn(n-1).
ErrTask FanOut(size_t n, std::function<ErrTask(size_t)> fn);

// Runs `fn` on `pool`; resumes on the caller's executor with its result.
template <class F>
auto OffloadTo(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Slot> result;
  std::exception_ptr ep;
  // The worker touches only this suspended frame, and hands the resumption back to the
  // loop as its very last step, so nothing on the worker outlives the caller's loop.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        asio::post(pool, [&, ex, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (ep) std::rethrow_exception(ep);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs `fn` on the worker pool; resumes on the caller's executor with its result.
template <class F>
auto Offload(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  return OffloadTo(WorkerPool(), std::move(fn));
}

// Runs `task` detached on `ex`. `on_done` (optional) receives its error; an exception the
// task lets escape is turned into an error and passed on the same way.
void Spawn(Executor ex, ErrTask task, std::function<void(errs::Error)> on_done = {});

// Waits for `d` (cancellable). Returns false when cancelled before the time was up.
asio::awaitable<bool> Sleep(Clock::duration d);

// Races `op` against a deadline `d` from now. Returns the result, or nullopt when the
// deadline won (the operation has then been cancelled and has finished).
template <class T>
asio::awaitable<std::optional<T>> WithDeadline(asio::awaitable<T> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto res = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (res.index() == 0) co_return std::optional<T>(std::move(std::get<0>(res)));
  co_return std::nullopt;
}
// The same for an operation without a result: true when it finished in time.
asio::awaitable<bool> WithDeadline(asio::awaitable<void> op, Clock::duration d);

// A one-shot event coroutines can wait for. Set() wakes every waiter, now and later.
class Event {
 public:
  explicit Event(Executor ex);
  void Set();
  bool IsSet() const { return set_; }
  // Waits until Set() (returns immediately when already set). Cancellable.
  asio::awaitable<void> Wait();

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

// Counts tasks in flight so that a shutdown can wait for them (a gate: Close() refuses new
// entries, WaitIdle() waits until the count drops to zero).
class Gate {
 public:
  explicit Gate(Executor ex);
  // Registers a task; false when the gate is closed.
  bool Enter();
  void Leave();
  void Close() { closed_ = true; }
  bool IsClosed() const { return closed_; }
  size_t Count() const { return count_; }
  asio::awaitable<void> WaitIdle();

 private:
  bool closed_ = false;
  size_t count_ = 0;
  asio::steady_timer timer_;
};

}  // namespace pillarwell::base
