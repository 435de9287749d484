/*
 * Maps a severity to its spelling in lines, syslog errors and operation names, using its number as
 * a table index.
 */
#include "logging/severity.hpp"

namespace pillarwell::logging {

std::string_view LineTag(Severity sev) {
  static constexpr std::string_view kTags[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                               "WARNING",   "NOTICE", "INFO",     "DEBUG"};
  // The mask keeps the index inside the eight entries: kErr is 3 and gives "ERROR", while 9 would
  // wrap to 1, "ALERT".
  return kTags[static_cast<int>(sev) & 7];
}

std::string_view SyslogLevelName(Severity sev) {
  static constexpr std::string_view kNames[] = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                                "WARNING", "NOTICE", "INFO", "DEBUG"};
  return kNames[static_cast<int>(sev) & 7];
}

std::string_view OperationName(Severity sev) {
  static constexpr std::string_view kNames[] = {"Emerg",   "Alert",  "Crit", "Err",
                                                "Warning", "Notice", "Info", "Debug"};
  return kNames[static_cast<int>(sev) & 7];
}

}  // namespace pillarwell::logging
