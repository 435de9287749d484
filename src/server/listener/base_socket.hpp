// BaseSocket: the settings of a listener on a UNIX domain socket.
#pragma once

#include <string>

#include "server/listener/base_server.hpp"

namespace pillarwell::server::listener {

struct BaseSocket : BaseServer {
  // Filesystem path of the socket.
  std::string Path;
};

}  // namespace pillarwell::server::listener
