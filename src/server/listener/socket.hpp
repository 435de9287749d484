// Socket: the UNIX domain socket listener (the one listener kind that serves requests).
#pragma once

#include "server/listener/base_socket.hpp"

namespace pillarwell::server::listener {

struct Socket : BaseSocket {};

}  // namespace pillarwell::server::listener
