// GRPC: the gRPC listener. It accepts its settings but serves nothing.
#pragma once

#include <vector>

#include "logging/logger.hpp"
#include "server/listener/tls_socket.hpp"

namespace pillarwell::server::listener {

struct GRPC : TlsSocket {
  void AddLogger(const std::vector<logging::LoggerPtr>& loggers) { AddLoggerAs("GRPC", loggers); }
};

}  // namespace pillarwell::server::listener
