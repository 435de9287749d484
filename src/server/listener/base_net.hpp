// BaseNet: the settings of a listener on an IP address and port.
#pragma once

#include <cstdint>
#include <string>

#include "server/listener/base_server.hpp"

namespace pillarwell::server::listener {

struct BaseNet : BaseServer {
  // IPv4 or IPv6 address literal.
  std::string Addr;
  // 0 means not configured.
  uint16_t Port = 0;
};

}  // namespace pillarwell::server::listener
