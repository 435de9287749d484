// logWriter: the adapter behind Logger::ToLogger. Each Write is one message, passed without
// formatting to the backend's severity operation for every severity in `prio`, from
// emergency to debug; the errors are collected into one MultiError ("\n").
#pragma once

#include <memory>

#include "logging/logger.hpp"

namespace pillarwell::logging {

class logWriter final : public LineLogger {  // NOLINT(readability-identifier-naming)
 public:
  logWriter(LoggerPtr backend, logPrio prio) : backend(std::move(backend)), prio(prio) {}
  errs::Error Write(std::string_view line) override;

  const LoggerPtr backend;
  const logPrio prio;
};

// A logWriter over `backend`. When the backend is owned by a shared_ptr the adapter keeps it
// alive; otherwise the caller keeps the backend alive as long as the adapter is used.
std::shared_ptr<LineLogger> MakeLogWriter(Logger& backend, logPrio prio);

// The line logger that discards its input (NullLogger's ToLogger).
class DiscardLineLogger final : public LineLogger {
 public:
  errs::Error Write(std::string_view) override { return nullptr; }
};

}  // namespace pillarwell::logging
