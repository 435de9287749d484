// Start-up of the pillarwell daemon: command line, version texts, the process-wide logger
// and the configuration path; then the service run.
//
// Environment overrides, read after the version options (meant for tests and unusual
// hosts; unset in production):
//   PILLARWELL_JOURNAL_SOCKET  the journal's native socket instead of
//                              /run/systemd/journal/socket
//   PILLARWELL_SYSLOG_SOCKET   the syslog socket instead of /dev/log
//   PILLARWELL_LOG_FILES       colon-separated candidate log files instead of
//                              /var/log/pillarwell.log and ~/logs/pillarwell.log (set but
//                              empty: no file candidates)
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::cmd {

inline constexpr char kDefaultConfig[] = "/etc/salt/pillarwell.xml";
// Line-format flags of the default log destination: date, time, prefix after them; with
// debug also the full source location.
inline constexpr int kLogFlags = 67;
inline constexpr int kDebugLogFlags = 75;

// The command-line options.
struct Args {
  bool Version = false;
  bool DetailVersion = false;
  std::string Config = kDefaultConfig;
  bool DoDebug = false;
  // Check the configuration and exit instead of running the service.
  bool Test = false;
  // With the check: also log in to Vault and reach NetBox and the license service.
  bool CheckBackends = false;
};

enum class ParseStatus {
  kOk,      // go on
  kExit,    // help shown (or a parse error of the kinds that end with status 0)
  kFailed,  // any other parse error: abort with it
};

using ParseResult = errs::Result<ParseStatus>;

// Parses the arguments (without the program name). The help text goes to `out`, a parse
// error as one line to `err`.
ParseResult ParseArgs(const std::vector<std::string>& argv, Args& args, std::ostream& out,
                      std::ostream& err);

// The candidate log files of the default destination.
std::vector<std::string> LogCandidates();

// Applies the environment overrides above to the logging system paths.
void ApplyEnvironmentOverrides();

// "YYYY/MM/DD HH:MM:SS <text>" in local time, without a newline.
std::string AbortLine(const errs::Error& err, std::time_t now);

// Ends the process after a failure: the abort line, then "panic: <text>", both on standard
// error, then exit status 2.
[[noreturn]] void Abort(const errs::Error& err);

// The configuration check (-t, --check-backends): returns its exit status.
int RunCheck(const Args& args);

// The whole start-up; returns the exit status (failures abort).
int Main(int argc, char** argv);

}  // namespace pillarwell::cmd
