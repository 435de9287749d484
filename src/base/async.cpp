#include "base/async.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "multierr/multi_error.hpp"

namespace pillarwell::base {

errs::Error ErrorFromException(std::exception_ptr ep) {
  if (!ep) return nullptr;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("panic: ") + e.what());
  } catch (...) {
    return errs::Error::New("panic: unknown exception");
  }
}

void EventLoop::Run() { ctx_.run(); }

errs::Error EventLoop::RunTask(ErrTask task) {
  errs::Error result;
  bool done = false;
  Spawn(ctx_.get_executor(), std::move(task), [&](errs::Error e) {
    result = std::move(e);
    done = true;
  });
  ctx_.restart();
  while (!done && !ctx_.stopped()) {
    ctx_.run_one();
  }
  return result;
}

namespace {
std::atomic<size_t> key_threads_wanted{0};
std::atomic<size_t> key_threads_made{0};
}  // namespace

void SetKeyThreads(size_t n) { key_threads_wanted = n; }

size_t KeyThreadCount() {
  const size_t made = key_threads_made;
  if (made > 0) return made;
  const size_t n = key_threads_wanted;
  return n > 0 ? n : std::max<size_t>(1, std::thread::hardware_concurrency());
}

asio::thread_pool& KeyThreads() {
  static const bool ssl_ready = OPENSSL_init_crypto(0, nullptr) == 1;
  static asio::thread_pool pool([] {
    const size_t n = KeyThreadCount();
    key_threads_made = n;
    return n;
  }());
  (void)ssl_ready;
  return pool;
}

asio::thread_pool& WorkerPool() {
  // Workers run OpenSSL (key generation, PKCS#12), whose per-thread state is freed when a
  // worker ends. OpenSSL is initialised (and its exit handler registered) before the pool is
  // made, so at exit the pool is joined before OpenSSL cleans up, never after.
  static const bool ssl_ready = OPENSSL_init_crypto(0, nullptr) == 1;
  static asio::thread_pool pool(2);
  (void)ssl_ready;
  return pool;
}

namespace {

// Shared state of one fan-out. Children complete on the loop thread, so no lock is needed
// for the counter; the MultiError locks itself anyway.
struct FanOutState {
  explicit FanOutState(Executor ex, size_t n)
      : remaining(n), wake(ex, asio::steady_timer::time_point::max()), signals(n) {}
  size_t remaining;
  asio::steady_timer wake;
  std::vector<asio::cancellation_signal> signals;
  multierr::Collector errors;
};

}  // namespace

ErrTask FanOut(std::vector<ErrTask> tasks) {
  if (tasks.empty()) co_return nullptr;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FanOutState>(ex, tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ex, std::move(tasks[i]),
                   asio::bind_cancellation_slot(st->signals[i].slot(),
                                                [st](std::exception_ptr ep, errs::Error err) {
                                                  if (ep) err = ErrorFromException(ep);
                                                  st->errors.Add(err);
                                                  if (--st->remaining == 0) st->wake.cancel();
                                                }));
  }
  tasks.clear();
  while (st->remaining > 0) {
    asio::error_code ec;
    co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    const auto type = cs.cancelled();
    if (type != asio::cancellation_type::none) {
      // Every cancellation goes to the children still running (a child may take a second
      // one to give up); a child that has ended has no handler on its slot any more.
      for (auto& s : st->signals) s.emit(type);
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  co_return st->errors.ToError();
}

ErrTask FanOut(size_t n, std::function<ErrTask(size_t)> fn) {
  std::vector<ErrTask> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) tasks.push_back(fn(i));
  co_return co_await FanOut(std::move(tasks));
}

void Spawn(Executor ex, ErrTask task, std::function<void(errs::Error)> on_done) {
  asio::co_spawn(ex, std::move(task),
                 [on_done = std::move(on_done)](std::exception_ptr ep, errs::Error err) {
                   if (ep) err = ErrorFromException(ep);
                   if (on_done) on_done(std::move(err));
                 });
}

asio::awaitable<bool> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> WithDeadline(asio::awaitable<void> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto res = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return res.index() == 0;
}

Event::Event(Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Event::Set() {
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> Event::Wait() {
  while (!set_) {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Gate::Gate(Executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

bool Gate::Enter() {
  if (closed_) return false;
  ++count_;
  return true;
}

void Gate::Leave() {
  if (count_ > 0 && --count_ == 0) timer_.cancel();
}

asio::awaitable<void> Gate::WaitIdle() {
  while (count_ > 0) {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace pillarwell::base
