// GRPC: the gRPC listener. It accepts its settings but serves nothing.
#pragma once

#include "server/listener/tls_socket.hpp"

namespace pillarwell::server::listener {

struct GRPC : TlsSocket {};

}  // namespace pillarwell::server::listener
