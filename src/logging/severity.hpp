// Names and numbers of the eight severities.
#pragma once

#include <array>
#include <string_view>

#include "logging/logger.hpp"

namespace pillarwell::logging {

// All severities from emergency to debug (the order ToLogger forwards in).
inline constexpr std::array<Severity, 8> kSeverities = {
    Severity::kEmerg,   Severity::kAlert,  Severity::kCrit, Severity::kErr,
    Severity::kWarning, Severity::kNotice, Severity::kInfo, Severity::kDebug};

// The tag of file and standard-stream lines: "EMERGENCY" ... "DEBUG".
std::string_view LineTag(Severity sev);
// The syslog level name: "EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG".
std::string_view SyslogLevelName(Severity sev);
// The Logger operation's name: "Emerg", "Alert", ... "Debug".
std::string_view OperationName(Severity sev);
// Journal priority: 0 (emergency) to 7 (debug).
inline int JournalPriority(Severity sev) { return static_cast<int>(sev); }
// Syslog priority value: facility user (8) plus the severity.
inline int SyslogPriority(Severity sev) { return 8 + static_cast<int>(sev); }

}  // namespace pillarwell::logging
