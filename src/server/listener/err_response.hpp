// ErrResponseBuilder: the encoded error response sent when a request cannot be answered
// normally (it does not decode, or the normal response cannot be encoded or sent).
#pragma once

#include <string>
#include <vector>

#include "errs/error.hpp"

namespace pillarwell::server::listener {

// A NAK response with one group holding one record with one "error" pair per error, in
// order. Null errors are skipped; a MultiError contributes each of its members.
std::string ErrResponseBuilder(errs::Error first, std::vector<errs::Error> more = {});

}  // namespace pillarwell::server::listener
