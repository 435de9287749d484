// Connection identifiers: random version-4 UUIDs from the system's CSPRNG.
#pragma once

#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "socketmsg/uuid.hpp"

namespace pillarwell::server::listener {

// A new random identifier, or the random source's error.
errs::Result<socketmsg::Uuid> NewConnId();

}  // namespace pillarwell::server::listener
