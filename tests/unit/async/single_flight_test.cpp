/*
 * Checks that concurrent callers of one key share a single run of the fetch, and what happens when
 * a caller is cancelled or the loop goes away. Start spawns each call on the loop, and Fetch holds
 * its run open on an event. A test therefore polls once to get every caller waiting, then sets the
 * event or emits a cancellation, and polls again to collect the results in the Caller records. The
 * run counters show whose fetch was really started.
 */
#include "base/single_flight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "errs/result.hpp"

namespace pillarwell::base {
namespace {

using Out = errs::Result<std::shared_ptr<std::string>>;
using Flights = SingleFlight<std::string, Out>;

// A fetch that counts its runs and ends when `release` is set.
Task<Out> Fetch(Event* release, int* runs, std::string value, errs::Error err) {
  // Counts started runs and not created ones: the coroutine body does not begin until it is
  // awaited, so a fetch that is passed in and dropped leaves the counter alone.
  ++*runs;
  co_await release->Wait();
  co_return Out{std::make_shared<std::string>(std::move(value)), std::move(err)};
}

// The result that Start hands to Do for a caller whose wait is cancelled; its message lets a test
// recognise that path.
Out Canceled() { return Out{nullptr, errs::Error::New("canceled while waiting")}; }

// One caller of `key`, started on the loop; its result lands in `out`.
struct Caller {
  asio::cancellation_signal cancel;
  // Stays empty until the call completes, so has_value() tells a pending call from one that ended
  // with an error.
  std::optional<Out> out;
};

// The completion handler keeps the raw pointer c, so the Caller must still exist when its call
// completes. Binding the slot lets a test cancel this one call.
void Start(EventLoop& loop, std::shared_ptr<Flights> flights, std::string key, Task<Out> fetch,
           Caller* c) {
  asio::co_spawn(loop.context(),
                 Flights::Do(std::move(flights), std::move(key), std::move(fetch), Canceled()),
                 asio::bind_cancellation_slot(c->cancel.slot(),
                                              [c](std::exception_ptr, Out r) { c->out = r; }));
}

// Gives the same text for a call that has not ended and for a result without a value, so comparing
// never dereferences null.
std::string ValueOf(const std::optional<Out>& r) {
  if (!r || !r->value) return "<none>";
  return *r->value;
}

TEST(SingleFlight, CallersOfOneKeyShareOneRunAndItsError) {
  EventLoop loop;
  Event release(loop.executor());
  auto flights = std::make_shared<Flights>();
  const errs::Error fail = errs::Error::New("backend down");
  int runs_a = 0, runs_b = 0;
  Caller a1, a2, a3, b;
  // The first caller of "a" provides the run, so "A1" and its error are what all three must see.
  // The call for "b" in between shows that keys do not block each other.
  Start(loop, flights, "a", Fetch(&release, &runs_a, "A1", fail), &a1);
  Start(loop, flights, "a", Fetch(&release, &runs_a, "A2", nullptr), &a2);
  Start(loop, flights, "b", Fetch(&release, &runs_b, "B", nullptr), &b);
  Start(loop, flights, "a", Fetch(&release, &runs_a, "A3", nullptr), &a3);
  loop.context().poll();
  EXPECT_EQ(runs_a, 1);
  EXPECT_EQ(runs_b, 1);
  // Counts keys with a run under way, not callers: four calls, two entries.
  EXPECT_EQ(flights->InFlight(), 2u);
  release.Set();
  loop.context().poll();
  for (Caller* c : {&a1, &a2, &a3}) {
    EXPECT_EQ(ValueOf(c->out), "A1");
    ASSERT_TRUE(c->out && c->out->err);
    EXPECT_TRUE(errs::Is(c->out->err, fail));
  }
  EXPECT_EQ(ValueOf(b.out), "B");
  EXPECT_FALSE(b.out->err);
  EXPECT_EQ(runs_a, 1);
  EXPECT_EQ(flights->InFlight(), 0u);

  // The run has ended: the next caller of the key fetches anew.
  Caller again;
  // A context that ran out of work is stopped, and poll would return at once without this call.
  loop.context().restart();
  Start(loop, flights, "a", Fetch(&release, &runs_a, "A4", nullptr), &again);
  loop.context().poll();
  // The event is still set, so this fetch ends without waiting.
  EXPECT_EQ(runs_a, 2);
  EXPECT_EQ(ValueOf(again.out), "A4");
  EXPECT_FALSE(again.out->err);
}

// Clones the string so that two results never share one; a null value stays null. Copying an Out
// plainly would copy just the shared pointer.
Out DeepCopy(const Out& r) {
  return Out{r.value ? std::make_shared<std::string>(*r.value) : nullptr, r.err};
}

TEST(SingleFlight, WaitersGetTheirOwnCopyAsTheRunEnded) {
  EventLoop loop;
  Event release(loop.executor());
  auto flights = std::make_shared<Flights>(&DeepCopy);
  int runs = 0;
  Caller first, w1, w2;
  Start(loop, flights, "k", Fetch(&release, &runs, "v", nullptr), &first);
  Start(loop, flights, "k", Fetch(&release, &runs, "other", nullptr), &w1);
  Start(loop, flights, "k", Fetch(&release, &runs, "other", nullptr), &w2);
  loop.context().poll();
  release.Set();
  // The first caller's completion runs before the waiters resume and changes its record.
  loop.context().run_one();
  ASSERT_TRUE(first.out && first.out->value);
  *first.out->value = "changed by the first caller";
  loop.context().poll();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ValueOf(w1.out), "v");
  EXPECT_EQ(ValueOf(w2.out), "v");
  // Compares the pointers: equal text is not enough, the two waiters must not share a string.
  EXPECT_NE(w1.out->value, w2.out->value);
}

// A global because the copy hook is a plain function with no state of its own. The test that uses
// it resets it first.
int copies = 0;
Out CountedCopy(const Out& r) {
  ++copies;
  return r;
}

// The kept result costs a copy only when somebody waits for it.
TEST(SingleFlight, ARunWithoutWaitersCopiesNothing) {
  EventLoop loop;
  Event release(loop.executor());
  auto flights = std::make_shared<Flights>(&CountedCopy);
  int runs = 0;
  copies = 0;
  Caller alone;
  Start(loop, flights, "k", Fetch(&release, &runs, "v", nullptr), &alone);
  loop.context().poll();
  release.Set();
  loop.context().poll();
  EXPECT_EQ(ValueOf(alone.out), "v");
  EXPECT_EQ(copies, 0);

  Caller first, w1, w2;
  // A new event is needed: the first one is already set, so the fetch would end before the others
  // could wait for it.
  Event again(loop.executor());
  loop.context().restart();
  Start(loop, flights, "k", Fetch(&again, &runs, "v2", nullptr), &first);
  Start(loop, flights, "k", Fetch(&again, &runs, "other", nullptr), &w1);
  Start(loop, flights, "k", Fetch(&again, &runs, "other", nullptr), &w2);
  loop.context().poll();
  again.Set();
  loop.context().poll();
  EXPECT_EQ(ValueOf(w1.out), "v2");
  EXPECT_EQ(ValueOf(w2.out), "v2");
  EXPECT_EQ(copies, 3);  // the kept one, then one per waiter
  // One run for the lone caller and one shared by the group of three.
  EXPECT_EQ(runs, 2);
}

TEST(SingleFlight, CancelledWaiterLeavesTheRunToTheOthers) {
  EventLoop loop;
  Event release(loop.executor());
  auto flights = std::make_shared<Flights>();
  int runs = 0;
  Caller first, gone, stays;
  Start(loop, flights, "k", Fetch(&release, &runs, "v", nullptr), &first);
  Start(loop, flights, "k", Fetch(&release, &runs, "x", nullptr), &gone);
  Start(loop, flights, "k", Fetch(&release, &runs, "y", nullptr), &stays);
  loop.context().poll();
  // The signal belongs to a caller that only waits, so the run owned by the first caller must go
  // on.
  gone.cancel.emit(asio::cancellation_type::terminal);
  loop.context().poll();
  ASSERT_TRUE(gone.out.has_value());
  EXPECT_EQ(gone.out->err.Message(), "canceled while waiting");
  EXPECT_FALSE(first.out.has_value());
  EXPECT_EQ(flights->InFlight(), 1u);
  release.Set();
  loop.context().poll();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ValueOf(first.out), "v");
  EXPECT_EQ(ValueOf(stays.out), "v");
}

TEST(SingleFlight, CancelledFirstCallerHandsNothingOnAWaiterFetchesItself) {
  EventLoop loop;
  Event release(loop.executor());
  auto flights = std::make_shared<Flights>();
  int runs = 0;
  Caller first, w1, w2;
  Start(loop, flights, "k", Fetch(&release, &runs, "from the cancelled run", nullptr), &first);
  Start(loop, flights, "k", Fetch(&release, &runs, "w1", nullptr), &w1);
  Start(loop, flights, "k", Fetch(&release, &runs, "w2", nullptr), &w2);
  loop.context().poll();
  // The fetch stops waiting when cancelled and still returns a value: it must not reach the
  // waiters.
  first.cancel.emit(asio::cancellation_type::terminal);
  loop.context().poll();
  ASSERT_TRUE(first.out.has_value());
  EXPECT_FALSE(w1.out.has_value());
  EXPECT_FALSE(w2.out.has_value());
  // One waiter has taken over and started its own fetch, the second run. The other waits for that
  // one, which is why both end with "w1" further down.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(flights->InFlight(), 1u);
  release.Set();
  loop.context().poll();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ValueOf(w1.out), "w1");
  EXPECT_EQ(ValueOf(w2.out), "w1");
}

// The flights object is declared outside the block so that it outlives the loop. The event is
// never set, so the entry cannot go away by normal completion; it has to be removed when the
// suspended coroutine frame is destroyed.
TEST(SingleFlight, RunWhoseFrameIsDestroyedLeavesNoEntry) {
  auto flights = std::make_shared<Flights>();
  int runs = 0;
  {
    EventLoop loop;
    Event never(loop.executor());
    Caller first;
    Start(loop, flights, "k", Fetch(&never, &runs, "never", nullptr), &first);
    loop.context().poll();
    EXPECT_EQ(flights->InFlight(), 1u);
    // The loop goes away with the first caller suspended in its fetch.
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(flights->InFlight(), 0u);
}

}  // namespace
}  // namespace pillarwell::base
