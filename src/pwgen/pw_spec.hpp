// PwSpec: role secrets as configured, secret key name -> "role" or "role:pwspec".
#pragma once

#include <map>
#include <string>

namespace pillarwell::pwgen {

using PwSpec = std::map<std::string, std::string>;

}  // namespace pillarwell::pwgen
