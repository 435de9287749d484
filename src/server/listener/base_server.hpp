// BaseServer: the part every listener kind shares (whether it is switched on).
#pragma once

#include <optional>

namespace pillarwell::server::listener {

struct BaseServer {
  // Absent counts as off; an explicit false survives the merge over the defaults.
  std::optional<bool> Enable;
};

}  // namespace pillarwell::server::listener
