// TlsSocket: the TLS network socket listener. It accepts its settings but serves nothing.
#pragma once

#include <vector>

#include "errs/error.hpp"
#include "logging/logger.hpp"
#include "server/listener/base_net.hpp"
#include "server/listener/base_tls.hpp"

namespace pillarwell::server::listener {

struct TlsSocket : BaseNet, BaseTls {
  void AddLogger(const std::vector<logging::LoggerPtr>& loggers) {
    AddLoggerAs("TlsSock", loggers);
  }
  // The TLS socket listener accepts no connections: these do nothing and succeed.
  errs::Error Setup() { return nullptr; }
  errs::Error Listen() { return nullptr; }
  errs::Error Stop() { return nullptr; }
};

}  // namespace pillarwell::server::listener
