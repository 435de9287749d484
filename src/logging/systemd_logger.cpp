#include "logging/systemd_logger.hpp"

#include "logging/log_writer.hpp"
#include "logging/severity.hpp"

namespace pillarwell::logging {

errs::Error SystemDLogger::Log(Severity sev, std::string_view msg,
                               const std::span<const base::gofmt::Arg>* args) {
  if (sev == Severity::kDebug && !EnableDebug.load()) return nullptr;
  std::string text = args != nullptr ? base::gofmt::Sprintf(msg, *args) : std::string(msg);
  JournalFields fields = {
      {"MESSAGE", std::move(text)},
      {"PRIORITY", std::to_string(JournalPriority(sev))},
      {"DOCUMENTATION", std::string(kJournalDocumentation)},
      {"SYSLOG_FACILITY", "1"},
      {"SYSLOG_IDENTIFIER", GetPrefix().value},
  };
  if (auto err = conn_.Send(fields)) {
    return errs::Error::Wrap(err, "could not send to Journald");
  }
  return nullptr;
}

errs::Error SystemDLogger::DoDebug(bool enable) {
  EnableDebug.store(enable);
  return nullptr;
}

errs::Result<std::string> SystemDLogger::GetPrefix() const {
  std::lock_guard lock(mu_);
  return {prefix_, nullptr};
}

errs::Error SystemDLogger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
  return nullptr;
}

std::shared_ptr<LineLogger> SystemDLogger::ToLogger(logPrio prio) {
  return MakeLogWriter(*this, prio);
}

}  // namespace pillarwell::logging
