/*
 * Turns each line written into one backend call per selected severity, and builds the adapter that
 * does so.
 */
#include "logging/log_writer.hpp"

#include "logging/severity.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::logging {

errs::Error logWriter::Write(std::string_view line) {
  multierr::Collector errs;
  for (Severity sev : kSeverities) {
    if (prio.HasFlag(logPrio{logPrio::Bit(sev)})) {
      errs.Add(backend->LogAt(sev, line, nullptr, base::SourceLocation::current()));
    }
  }
  return errs.ToError();
}

std::shared_ptr<LineLogger> MakeLogWriter(Logger& backend, logPrio prio) {
  LoggerPtr owner = backend.weak_from_this().lock();
  // Aliasing an empty owner gives a pointer that counts no references, so dropping the adapter
  // leaves the backend undeleted.
  if (!owner) owner = LoggerPtr(LoggerPtr(), &backend);  // non-owning alias
  return std::make_shared<logWriter>(std::move(owner), prio);
}

}  // namespace pillarwell::logging
