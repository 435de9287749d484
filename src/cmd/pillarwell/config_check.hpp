// The configuration check of `pillarwell -t` (as `nginx -t` and `sshd -t` do it): read the
// file, clean it up and validate it, and set the data sources up without contacting them;
// with `backends` also log in to Vault and ask NetBox and the license service once each.
//
// Output: "configuration OK" on `out` when the file passes, otherwise every problem found,
// one line each, on `err`. With backends, one line per service after that: "<service>: OK"
// on `out`, or "<service>: <error>" on `err`. Nothing printed holds a secret: the errors
// name URLs and statuses, never tokens, credentials or answers' bodies.
#pragma once

#include <iosfwd>
#include <string>

#include "logging/logger.hpp"

namespace pillarwell::cmd {

inline constexpr char kConfigOk[] = "configuration OK";

// Checks the configuration file at `path` (canonicalised here) and returns the exit status:
// 0 when everything checked passed, 2 otherwise. `log` receives the components' own log
// lines (the check's results are printed, not logged).
int CheckConfiguration(std::string path, bool backends, logging::LoggerPtr log, std::ostream& out,
                       std::ostream& err);

}  // namespace pillarwell::cmd
