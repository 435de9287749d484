// Slots for fan-outs: a step that runs beside others writes its outcome into a slot of its
// own, so that the caller can tell which step failed and use each step's value in order,
// whatever order they finished in. Both wrappers report success to the fan-out; the caller
// reads the error from the slot.
#pragma once

#include <memory>

#include "base/async.hpp"
#include "errs/result.hpp"

namespace pillarwell::base {

// Runs `step` and keeps its error in `out`.
inline ErrTask KeepError(ErrTask step, std::shared_ptr<errs::Error> out) {
  *out = co_await std::move(step);
  co_return nullptr;
}

// Runs `task` and keeps its whole result (value and error) in `out`.
template <class T>
ErrTask Into(Task<errs::Result<T>> task, std::shared_ptr<errs::Result<T>> out) {
  *out = co_await std::move(task);
  co_return nullptr;
}

}  // namespace pillarwell::base
