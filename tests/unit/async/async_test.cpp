/*
 * Runs small coroutines on a real event loop to pin down how the async helpers join children, pass
 * on errors and exceptions, and react to cancellation. Most tests give RunTask a coroutine lambda,
 * which drives the loop on the calling thread until the coroutine ends, and then check locals that
 * the coroutines filled through references. Tests that must act between two steps of the loop poll
 * its context directly. Expected orders come from timer lengths, and results are sorted where
 * timers leave the order open.
 */
#include "base/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/slot.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::base {
namespace {

using namespace std::chrono_literals;

// Records id, if order is not null, once the sleep is over and then returns err. The result of
// Sleep is ignored, so a sleep cut short would count as finished too.
ErrTask SleepThen(Clock::duration d, errs::Error err, std::vector<int>* order, int id) {
  co_await Sleep(d);
  if (order) order->push_back(id);
  co_return err;
}

ErrTask Throws() {
  // Suspends first, so the exception is thrown when the loop resumes the coroutine and not during
  // its first step.
  co_await Sleep(1ms);
  throw std::runtime_error("boom");
}

// Gives the messages of the direct children of a joined error. An error that holds no MultiError,
// or no error at all, gives an empty list, so a failed join shows up as a size mismatch.
std::vector<std::string> Lines(const errs::Error& e) {
  std::vector<std::string> out;
  auto* m = errs::As<multierr::MultiError>(e);
  if (!m) return out;
  for (const auto& x : m->Errors()) out.push_back(x.Message());
  return out;
}

TEST(FanOut, EmptyAndAllSucceed) {
  EventLoop loop;
  // With no children there is no completion to wake the parent, so this must return at once and
  // not wait for one.
  EXPECT_FALSE(loop.RunTask([]() -> ErrTask { co_return co_await FanOut({}); }()));
  int done = 0;
  auto err = loop.RunTask([&]() -> ErrTask {
    // The children finish without ever suspending, which tests completion during start-up at
    // scale. The plain int counter is enough because they all run on the loop's thread.
    co_return co_await FanOut(10'000, [&](size_t) -> ErrTask {
      ++done;
      co_return nullptr;
    });
  }());
  EXPECT_FALSE(err);
  EXPECT_EQ(done, 10'000);
}

TEST(FanOut, ErrorsInCompletionOrderAndEveryTaskRuns) {
  EventLoop loop;
  std::vector<int> order;
  auto e1 = errs::Error::New("slow");
  auto e2 = errs::Error::New("fast");
  auto err = loop.RunTask([&]() -> ErrTask {
    std::vector<ErrTask> tasks;
    // The timers end at 1, 15 and 30 ms, so the ids arrive as 2, 3, 1. The joined message follows
    // that order too: "fast" comes first although its task was added second.
    tasks.push_back(SleepThen(30ms, e1, &order, 1));
    tasks.push_back(SleepThen(1ms, e2, &order, 2));
    tasks.push_back(SleepThen(15ms, nullptr, &order, 3));
    co_return co_await FanOut(std::move(tasks));
  }());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fast\nslow");
  EXPECT_TRUE(errs::Is(err, e1));
  EXPECT_TRUE(errs::Is(err, e2));
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));  // a failure cancels nothing
}

TEST(FanOut, ThrowingTaskBecomesErrorOthersFinish) {
  EventLoop loop;
  std::vector<int> order;
  auto err = loop.RunTask([&]() -> ErrTask {
    std::vector<ErrTask> tasks;
    // Throws at about 1 ms, well before its sibling's 10 ms are over, so the recorded 7 proves
    // that the sibling was not abandoned.
    tasks.push_back(Throws());
    tasks.push_back(SleepThen(10ms, nullptr, &order, 7));
    co_return co_await FanOut(std::move(tasks));
  }());
  EXPECT_EQ(Lines(err), (std::vector<std::string>{"panic: boom"}));
  EXPECT_EQ(order, (std::vector<int>{7}));
}

TEST(FanOut, NestedFanOutsJoinErrors) {
  EventLoop loop;
  std::atomic<int> leaves{0};
  auto err = loop.RunTask([&]() -> ErrTask {
    co_return co_await FanOut(4, [&](size_t i) -> ErrTask {
      co_return co_await FanOut(5, [&, i](size_t j) -> ErrTask {
        // Delays of 0 to 2 ms mix the leaves of different branches: i = 1, j = 4 gives 9 % 3 = 0,
        // while i = 0, j = 4 gives 1.
        co_await Sleep(std::chrono::milliseconds((i * 5 + j) % 3));
        ++leaves;
        if (j == 4) co_return errs::Error::New("leaf " + std::to_string(i));
        co_return nullptr;
      });
    });
  }());
  EXPECT_EQ(leaves.load(), 20);
  ASSERT_TRUE(err);
  auto lines = Lines(err);
  ASSERT_EQ(lines.size(), 4u);  // one nested MultiError per branch
  // Which branch ends first depends on the timers, so the order is fixed here before comparing.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "leaf 0");
  EXPECT_EQ(lines[3], "leaf 3");
}

TEST(FanOut, ParentCancellationIsForwardedAndAllChildrenAreAwaited) {
  EventLoop loop;
  int finished = 0;
  int cancelled = 0;
  // Sleep returns false when it was cancelled, which is how a child tells the two endings apart.
  // The captures live in this closure and not in the coroutine frame, so the closure must outlive
  // every child started from it.
  auto child = [&](Clock::duration d) -> ErrTask {
    bool full = co_await Sleep(d);
    if (!full) ++cancelled;
    ++finished;
    co_return full ? errs::Error() : errs::Error::New("cancelled");
  };
  // WithDeadline returns an empty optional on a timeout, so the fan-out's own result has to be
  // saved on the side to be checked.
  std::optional<errs::Error> fan_result;
  auto err = loop.RunTask([&]() -> ErrTask {
    auto fan = [&]() -> asio::awaitable<errs::Error> {
      std::vector<ErrTask> tasks;
      tasks.push_back(child(10s));
      tasks.push_back(child(10s));
      tasks.push_back(child(1ms));
      auto e = co_await FanOut(std::move(tasks));
      fan_result = e;
      co_return e;
    };
    // The deadline cancels the fan-out; it must still wait for all three children.
    auto r = co_await WithDeadline(fan(), 50ms);
    EXPECT_FALSE(r.has_value());
    co_return nullptr;
  }());
  EXPECT_FALSE(err);
  // After 50 ms the 1 ms child is long done and the two 10 s children are cancelled: three
  // finished, two of them early.
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(cancelled, 2);
  ASSERT_TRUE(fan_result.has_value());
  EXPECT_EQ(fan_result->Message(), "cancelled\ncancelled");
}

// A child that takes two cancellations to give up: the first only makes it retry.
ErrTask StubbornChild(Event* release, int* cancellations) {
  while (!release->IsSet()) {
    // Returns when the event is set and also when the wait is cancelled; the cancellation state
    // read next tells which it was.
    co_await release->Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) continue;
    if (++*cancellations == 2) co_return errs::Error::New("gave up");
    // Forgets the cancellation just counted. Without this the state would still read as cancelled
    // after the next wake-up. The form without arguments lets terminal cancellation through, the
    // kind the test emits.
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_return nullptr;
}

TEST(FanOut, EveryParentCancellationIsForwarded) {
  EventLoop loop;
  auto& ctx = loop.context();
  Event release(loop.executor());
  int cancellations = 0;
  std::optional<errs::Error> result;
  asio::cancellation_signal cancel;
  std::vector<ErrTask> tasks;
  tasks.push_back(StubbornChild(&release, &cancellations));
  asio::co_spawn(ctx, FanOut(std::move(tasks)),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, errs::Error e) { result = e; }));
  // Brings the child to its first wait. poll runs what is ready and returns without blocking, so
  // the test can emit signals between steps.
  ctx.poll();
  for (int want : {1, 2}) {
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_EQ(cancellations, want);
  }
  // Not fatal on purpose: the release below must still run if this fails.
  EXPECT_TRUE(result.has_value()) << "the second cancellation did not reach the child";
  // Lets the child end either way, so the loop is left without work.
  release.Set();
  ctx.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Message(), "gave up");
}

TEST(FanOut, SlotsKeepEachStepsOutcomeInOrder) {
  EventLoop loop;
  auto first = std::make_shared<errs::Error>();
  auto second = std::make_shared<errs::Error>();
  auto value = std::make_shared<errs::Result<int>>();
  auto failed = std::make_shared<errs::Result<int>>();
  auto err = loop.RunTask([&]() -> ErrTask {
    std::vector<ErrTask> steps;
    // Each step writes to the slot it was given, so the finishing order does not matter: failed
    // ends first, then second, value and first.
    steps.push_back(KeepError(SleepThen(3ms, errs::Error::New("late"), nullptr, 0), first));
    steps.push_back(KeepError(SleepThen(1ms, nullptr, nullptr, 0), second));
    steps.push_back(Into([]() -> Task<errs::Result<int>> {
      co_await Sleep(2ms);
      co_return errs::Result<int>{42, nullptr};
    }(), value));
    steps.push_back(Into([]() -> Task<errs::Result<int>> {
      co_return errs::Result<int>{0, errs::Error::New("no value")};
    }(), failed));
    co_return co_await FanOut(std::move(steps));
  }());
  EXPECT_FALSE(err);  // the slots hold the errors, the fan-out does not
  ASSERT_TRUE(*first);
  EXPECT_EQ(first->Message(), "late");
  EXPECT_FALSE(*second);
  EXPECT_EQ(value->value, 42);
  EXPECT_FALSE(value->err);
  ASSERT_TRUE(failed->err);
  EXPECT_EQ(failed->err.Message(), "no value");
}

TEST(Offload, RunsOffLoopAndResumesOnLoop) {
  EventLoop loop;
  // RunTask runs the loop on this thread, so this is the id that the coroutine must see again
  // after the offload.
  auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  auto err = loop.RunTask([&]() -> ErrTask {
    int v = co_await Offload([&] {
      worker_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    resumed_thread = std::this_thread::get_id();
    EXPECT_EQ(v, 42);
    // A callable without a return value must work as well.
    co_await Offload([] {});
    co_return nullptr;
  }());
  EXPECT_FALSE(err);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(Offload, ExceptionIsRethrownInCallerAndCaughtBySpawn) {
  EventLoop loop;
  auto err = loop.RunTask([&]() -> ErrTask {
    // The exception is carried from the worker thread to this co_await and thrown again there. It
    // leaves the coroutine, and RunTask returns it as an error with the "panic: " prefix.
    co_await Offload([]() -> int { throw std::logic_error("bad"); });
    co_return nullptr;
  }());
  EXPECT_EQ(err.Message(), "panic: bad");
}

TEST(Spawn, DeliversErrorsAndExceptions) {
  EventLoop loop;
  std::vector<std::string> got;
  auto e = errs::Error::New("plain");
  Spawn(loop.executor(), SleepThen(1ms, e, nullptr, 0),
        [&](errs::Error r) { got.push_back(r.Message()); });
  Spawn(loop.executor(), Throws(), [&](errs::Error r) { got.push_back(r.Message()); });
  Spawn(loop.executor(), SleepThen(0ms, nullptr, nullptr, 0));  // no callback
  // Returns when the three spawned tasks are done and the context has no work left.
  loop.context().run();
  // Both reporting tasks sleep 1 ms, so either callback may come first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"panic: boom", "plain"}));
}

TEST(WithDeadline, BothOutcomes) {
  EventLoop loop;
  auto err = loop.RunTask([&]() -> ErrTask {
    // The optional tells whether the task beat the deadline; the error inside it is the task's own
    // result. For a task that returns void, a bool takes the optional's place.
    auto fast = co_await WithDeadline(SleepThen(1ms, nullptr, nullptr, 0), 1s);
    EXPECT_TRUE(fast.has_value());
    auto slow = co_await WithDeadline(SleepThen(10s, nullptr, nullptr, 0), 5ms);
    EXPECT_FALSE(slow.has_value());
    bool ok = co_await WithDeadline([]() -> asio::awaitable<void> { co_await Sleep(1ms); }(), 1s);
    EXPECT_TRUE(ok);
    co_return nullptr;
  }());
  EXPECT_FALSE(err);
}

TEST(EventAndGate, WakeWaiters) {
  EventLoop loop;
  Event ev(loop.executor());
  Gate gate(loop.executor());
  int woke = 0;
  auto err = loop.RunTask([&]() -> ErrTask {
    // Children 0 to 2 enter the gate and wait for the event. The last one gives them 2 ms to get
    // there and then releases them.
    co_return co_await FanOut(4, [&](size_t i) -> ErrTask {
      if (i < 3) {
        EXPECT_TRUE(gate.Enter());
        co_await ev.Wait();
        ++woke;
        gate.Leave();
      } else {
        co_await Sleep(2ms);
        EXPECT_EQ(gate.Count(), 3u);
        ev.Set();
        gate.Close();
        EXPECT_FALSE(gate.Enter());
        // Waits for the last Leave. Each waiter raises woke before it leaves, so the count must be
        // 3 afterwards.
        co_await gate.WaitIdle();
        EXPECT_EQ(woke, 3);
      }
      co_return nullptr;
    });
  }());
  EXPECT_FALSE(err);
  EXPECT_TRUE(ev.IsSet());
}

}  // namespace
}  // namespace pillarwell::base
