// Per-task overhead of FanOut: 10 000 trivial tasks, side by side with the same tasks
// awaited one after another and with bare posts to the loop. The "per_task" counters of the
// three give the ratio.
#include <benchmark/benchmark.h>

#include <asio/post.hpp>

#include "base/async.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::base {
namespace {

// Completes with an empty error, which counts as success, and never suspends on anything, so the
// time measured around it is the cost of starting and collecting a task.
ErrTask Trivial(size_t) { co_return errs::Error(); }

// Built once up front, so the failing runs don't pay for creating the error text in each task.
const errs::Error kFailure = errs::Error::New("failed");
ErrTask Failing(size_t) { co_return kFailure; }

void SetPerTask(benchmark::State& state, size_t n) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FanOutTrivial(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    EventLoop loop;
    errs::Error err = loop.RunTask(FanOut(n, Trivial));
    if (err) state.SkipWithError("unexpected error");
  }
  SetPerTask(state, n);
}

void BM_FanOutAllFailing(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    EventLoop loop;
    errs::Error err = loop.RunTask(FanOut(n, Failing));
    // Every task fails, so the combined error has to hold exactly n entries; a missing MultiError
    // or a count of 9 999 for 10 000 tasks marks the run as failed.
    auto* m = errs::As<multierr::MultiError>(err);
    if (m == nullptr || m->Count() != n) state.SkipWithError("errors were lost");
  }
  SetPerTask(state, n);
}

// A single coroutine awaits the tasks, so task i + 1 starts only after task i has finished. The
// first error would end the loop early; Trivial() returns none, so all n awaits take place.
ErrTask AwaitInTurn(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (auto err = co_await Trivial(i)) co_return err;
  }
  co_return errs::Error();
}

void BM_SequentialAwait(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    EventLoop loop;
    benchmark::DoNotOptimize(loop.RunTask(AwaitInTurn(n)));
  }
  SetPerTask(state, n);
}

void BM_BarePost(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    EventLoop loop;
    // A plain counter is enough: the handlers run inside run() on this same thread, and run()
    // returns before the counter goes out of scope.
    size_t done = 0;
    for (size_t i = 0; i < n; ++i) asio::post(loop.context(), [&done] { ++done; });
    loop.context().run();  // returns when the posts are done (Run() waits for Stop())
    benchmark::DoNotOptimize(done);
  }
  SetPerTask(state, n);
}

BENCHMARK(BM_FanOutTrivial)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutAllFailing)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialAwait)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePost)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pillarwell::base

BENCHMARK_MAIN();
