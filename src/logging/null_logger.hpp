// NullLogger: the destination that drops everything. Every operation succeeds; GetDebug is
// true and the prefix is empty.
#pragma once

#include "logging/log_writer.hpp"
#include "logging/logger.hpp"

namespace pillarwell::logging {

class NullLogger final : public Logger {
 public:
  errs::Error Log(Severity, std::string_view, const std::span<const base::gofmt::Arg>*) override {
    return nullptr;
  }
  errs::Error DoDebug(bool) override { return nullptr; }
  bool GetDebug() const override { return true; }
  errs::Result<std::string> GetPrefix() const override { return {"", nullptr}; }
  errs::Error SetPrefix(std::string) override { return nullptr; }
  errs::Error Setup() override { return nullptr; }
  errs::Error Shutdown() override { return nullptr; }
  std::shared_ptr<LineLogger> ToLogger(logPrio) override {
    return std::make_shared<DiscardLineLogger>();
  }
  std::string TypeName() const override { return "*logging.NullLogger"; }
};

// The first present logger of `loggers`, or a new NullLogger when there is none.
template <class Range>
LoggerPtr FirstLogger(const Range& loggers) {
  for (const LoggerPtr& l : loggers) {
    if (l) return l;
  }
  return std::make_shared<NullLogger>();
}

}  // namespace pillarwell::logging
