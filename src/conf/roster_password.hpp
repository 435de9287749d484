// The default roster password: an installation setting, never part of the program.
//
// It is read once per process from a file: the path in the environment variable
// PILLARWELL_ROSTER_PASSWORD_FILE, else /etc/pillarwell/roster-password. The file must be
// a regular file owned by root or by the service's user, with no access for others and not
// writable by its group (0600 or 0640). Its contents are the password; one trailing line
// break is ignored. A missing or empty file means no default password. The password never
// appears in an error or a log.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::conf {

inline constexpr char kRosterPasswordEnv[] = "PILLARWELL_ROSTER_PASSWORD_FILE";
inline constexpr char kRosterPasswordPath[] = "/etc/pillarwell/roster-password";
// Longest password file accepted.
inline constexpr size_t kMaxRosterPasswordSize = 4096;

// Reads and checks one password file. A missing file is (nothing, success).
errs::Result<std::optional<std::string>> ReadRosterPasswordFile(const std::string& path);

// Reads the installation's password file the first time it is called; later calls return
// the first call's result without reading again.
errs::Error LoadRosterPassword();

// Installs the default roster password directly (no file is read afterwards).
void SetRosterPassword(std::optional<std::string> password);

// The installed default roster password, if any.
std::optional<std::string> RosterPassword();

}  // namespace pillarwell::conf
