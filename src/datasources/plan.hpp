// Plans: a request's work as a table of steps over one state struct. Each step says which
// facts it needs and which it may fill in; the runner starts every step as soon as the facts
// it needs are all filled in (several at once when they become ready together), and ends
// when no step is running and none can start. A step whose needs are never met (a step
// before it failed or found nothing) does not run; what failed is in the state, where the
// plan's caller reads it in the order its answer needs.
//
// Steps are plain coroutines taking a raw pointer to the state: the state lives in the
// caller's frame, which awaits the whole plan, and every step runs inside one structured
// fan-out of the runner (each finished step fans out the steps it made ready), so no step
// outlives the state, also when the caller is cancelled (the cancellation reaches every
// running step and the runner still waits for all of them).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "base/async.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::plan {

// A set of facts: one bit per fact, as each plan numbers them.
using Facts = uint32_t;

template <class State>
struct Step {
  const char* name;
  Facts needs;  // started once all of these are filled in
  Facts fills;  // what it may fill in; it returns the part it did
  base::Task<Facts> (*run)(State*);
};

namespace detail {

template <class State, size_t N>
struct Run {
  State* state = nullptr;
  const std::array<Step<State>, N>* steps = nullptr;
  Facts have = 0;
  std::bitset<N> started;

  // The steps not started yet whose needs are met, marked started, in table order (the
  // order they start in).
  std::vector<base::ErrTask> Ready() {
    std::vector<base::ErrTask> out;
    for (size_t i = 0; i < N; ++i) {
      const Facts needs = (*steps)[i].needs;
      if (started[i] || (have & needs) != needs) continue;
      started.set(i);
      out.push_back(One(this, i));
    }
    return out;
  }

  // Step i, then the steps that its facts made ready.
  static base::ErrTask One(Run* r, size_t i) {
    const Step<State>& step = (*r->steps)[i];
    const Facts got = co_await step.run(r->state);
    r->have |= got & step.fills;
    co_return co_await base::FanOut(r->Ready());
  }
};

}  // namespace detail

// Runs the plan's steps over `state` until none can start: the facts filled in. Steps keep
// their failures in the state; the error is only that of a step that threw ("panic: ...").
template <class State, size_t N>
base::Task<errs::Result<Facts>> Execute(State* state, const std::array<Step<State>, N>& steps) {
  detail::Run<State, N> r;
  r.state = state;
  r.steps = &steps;
  errs::Error err = co_await base::FanOut(r.Ready());
  co_return errs::Result<Facts>{r.have, err};
}

}  // namespace pillarwell::datasources::plan
