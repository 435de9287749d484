// RosterMinionCfgOpts: Salt minion configuration options of a roster entry (any JSON value).
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace pillarwell::datasources {

using RosterMinionCfgOpts = std::map<std::string, nlohmann::json>;

}  // namespace pillarwell::datasources
