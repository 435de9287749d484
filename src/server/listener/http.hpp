// HTTP: the HTTP listener. It accepts its settings but serves nothing.
#pragma once

#include <optional>

#include "server/listener/base_http.hpp"
#include "server/listener/base_tls.hpp"

namespace pillarwell::server::listener {

struct HTTP : BaseHTTP, BaseTls {
  std::optional<bool> HTTPS;
};

}  // namespace pillarwell::server::listener
