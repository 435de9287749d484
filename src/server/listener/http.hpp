// HTTP: the HTTP listener. It accepts its settings but serves nothing.
#pragma once

#include <optional>
#include <vector>

#include "errs/error.hpp"
#include "logging/logger.hpp"
#include "server/listener/base_http.hpp"
#include "server/listener/base_tls.hpp"

namespace pillarwell::server::listener {

struct HTTP : BaseHTTP, BaseTls {
  std::optional<bool> HTTPS;

  void AddLogger(const std::vector<logging::LoggerPtr>& loggers) { AddLoggerAs("HTTP", loggers); }
  // The HTTP listener accepts no connections: these do nothing and succeed.
  errs::Error Setup() { return nullptr; }
  errs::Error Listen() { return nullptr; }
  errs::Error Stop() { return nullptr; }
};

}  // namespace pillarwell::server::listener
