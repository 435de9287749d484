// Connection identifiers: random version-4 UUIDs from the system's CSPRNG.
#pragma once

#include <utility>

#include "errs/error.hpp"
#include "socketmsg/uuid.hpp"

namespace pillarwell::server::listener {

// A new random identifier, or the random source's error.
std::pair<socketmsg::Uuid, errs::Error> NewConnId();

}  // namespace pillarwell::server::listener
