// BaseHTTP: the network part of the HTTP listener.
#pragma once

#include "server/listener/base_net.hpp"

namespace pillarwell::server::listener {

struct BaseHTTP : BaseNet {};

}  // namespace pillarwell::server::listener
