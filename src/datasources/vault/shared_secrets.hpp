// SharedSecrets: minion role -> shared role -> key names of the shared role's cluster secret
// that a minion with the minion role receives.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pillarwell::datasources::vault {

using SharedSecrets = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

}  // namespace pillarwell::datasources::vault
