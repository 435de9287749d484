// CfgRosterMinions: minion ID -> configured roster override.
#pragma once

#include <map>
#include <string>

#include "datasources/minion_override.hpp"

namespace pillarwell::datasources {

using CfgRosterMinions = std::map<std::string, MinionOverride>;

}  // namespace pillarwell::datasources
