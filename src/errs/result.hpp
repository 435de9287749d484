// Result: a value and the error of the operation that made it, the one shape every
// fallible operation with a value returns.
//
//   errs::Result<std::string> r = ReadName();
//   if (r.err) return r.err;
//   Use(r.value);
//
// or, unpacked: `auto [name, err] = ReadName();`. When err is set, value is whatever the
// operation left there (usually default-constructed) and must not be relied upon.
#pragma once

#include "errs/error.hpp"

namespace pillarwell::errs {

template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace pillarwell::errs
