// RosterConfig: roster defaults and per-minion overrides.
#pragma once

#include <optional>

#include "datasources/cfg_roster_minions.hpp"
#include "datasources/roster_base.hpp"

namespace pillarwell::datasources {

struct RosterConfig {
  std::optional<RosterBase> Defaults;
  CfgRosterMinions Minions;
};

}  // namespace pillarwell::datasources
