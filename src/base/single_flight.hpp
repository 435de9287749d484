// SingleFlight: one run of a fetch per key at a time. A caller asking for a key whose fetch
// is in flight does not fetch again: it waits for that run and gets a copy of its result
// (error included). The entry is removed when the run ends, so nothing is cached: a caller
// that comes after the run ended fetches anew.
//
// Contract:
// - The first caller of a key runs its own fetch (no detached work); the others' fetches
//   are dropped unstarted.
// - Should that first caller be cancelled (its frame destroyed, or its cancellation state
//   set when the fetch returns), its result is not handed on: the waiters find the entry
//   gone and the first of them runs its own fetch. A cancelled caller never makes another
//   fail.
// - A waiter that is cancelled stops waiting and returns `canceled`; the run goes on for
//   the others.
// - The result a waiter gets is `copy(kept)`, where `kept` is `copy(result)` taken the
//   moment the run ended: the first caller may change its own result afterwards without the
//   waiters seeing it. A run nobody waited for keeps nothing (no copy at all). The default
//   copy is the copy constructor.
// - `Do` takes the map by shared pointer and holds it until it returns, so the owner of the
//   map may go while calls are in flight (an aliasing pointer lets a member of a larger
//   record keep that record alive).
// Lives on the loop's thread (no locks).
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "base/async.hpp"

namespace pillarwell::base {

template <class Key, class T>
class SingleFlight {
 public:
  // How a waiter gets its own copy of a run's result.
  using Copy = T (*)(const T&);

  explicit SingleFlight(Copy copy = nullptr) : copy_(copy) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `fetch` unless a run of `key` is in flight, whose result it then shares (see the
  // contract above).
  static Task<T> Do(std::shared_ptr<SingleFlight> self, Key key, Task<T> fetch, T canceled) {
    while (true) {
      auto it = self->running_.find(key);
      if (it == self->running_.end()) break;
      std::shared_ptr<Flight> flight = it->second;
      ++flight->waiters;
      co_await flight->done.Wait();
      if (!flight->done.IsSet()) co_return std::move(canceled);
      if (flight->handed_on) {
        if (self->on_shared_) self->on_shared_();
        co_return self->CopyOf(flight->result);
      }
    }
    auto flight = std::make_shared<Flight>(co_await asio::this_coro::executor);
    self->running_.emplace(key, flight);
    End end{self.get(), &key, flight.get()};
    T result = co_await std::move(fetch);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (flight->waiters > 0 && cs.cancelled() == asio::cancellation_type::none) {
      flight->result = self->CopyOf(result);
      flight->handed_on = true;
    }
    co_return result;
  }

  // Keys with a run in flight.
  size_t InFlight() const { return running_.size(); }
  // Called each time a caller gets the result of a run it joined (for the metrics).
  void OnShared(void (*f)()) { on_shared_ = f; }

 private:
  struct Flight {
    explicit Flight(Executor ex) : done(std::move(ex)) {}
    Event done;
    T result{};
    // Callers that waited for this run (whether or not they are still waiting).
    size_t waiters = 0;
    // The run ended normally: waiters take its result (else they run their own fetch).
    bool handed_on = false;
  };

  // Removes the run and wakes its waiters however the first caller leaves.
  struct End {
    SingleFlight* self;
    const Key* key;
    Flight* flight;
    ~End() {
      auto it = self->running_.find(*key);
      if (it != self->running_.end() && it->second.get() == flight) self->running_.erase(it);
      flight->done.Set();
    }
  };

  T CopyOf(const T& v) const { return copy_ ? copy_(v) : v; }

  std::map<Key, std::shared_ptr<Flight>> running_;
  Copy copy_;
  void (*on_shared_)() = nullptr;
};

}  // namespace pillarwell::base
