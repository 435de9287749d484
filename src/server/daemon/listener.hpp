// Listener: the set of configured listeners, one optional record per listener kind.
#pragma once

#include <memory>

#include "server/listener/grpc.hpp"
#include "server/listener/http.hpp"
#include "server/listener/socket.hpp"
#include "server/listener/tls_socket.hpp"

namespace pillarwell::server::daemon {

struct Listener {
  // Held by shared pointer: a listener owns runtime state (its socket, its logger) that must
  // not be copied, and an absent listener is a null pointer.
  std::shared_ptr<listener::Socket> Socket;
  std::shared_ptr<listener::HTTP> HTTP;
  std::shared_ptr<listener::GRPC> GRPC;
  std::shared_ptr<listener::TlsSocket> TlsSocket;
};

}  // namespace pillarwell::server::daemon
