// MinionOverride: the configured roster settings of one minion, applied over the defaults.
#pragma once

#include <string>
#include <vector>

#include "datasources/roster_minion.hpp"

namespace pillarwell::datasources {

struct MinionOverride : RosterMinion {
  // JSON keys of RosterBase whose default is dropped for this minion.
  std::vector<std::string> UnsetDefaults;
};

}  // namespace pillarwell::datasources
