// RosterMinion: one Salt SSH roster entry, the host to connect to and its settings.
#pragma once

#include <optional>
#include <string>

#include "datasources/roster_base.hpp"

namespace pillarwell::datasources {

struct RosterMinion : RosterBase {
  std::optional<std::string> Host;
};

}  // namespace pillarwell::datasources
