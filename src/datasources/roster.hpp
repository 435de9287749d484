// Salt SSH roster entries: the JSON form of an entry and of a roster, and the custom-field
// rules applied to an entry.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/gojson.hpp"
#include "datasources/netbox/json_io.hpp"
#include "datasources/roster_config.hpp"
#include "errs/error.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources {

// Minion ID -> roster entry; rendered with the IDs in ascending order.
using RosterMap = std::map<std::string, RosterMinion>;

// One minion's derivation outcome: the entry, or the error.
struct RosterOutcome {
  std::optional<RosterMinion> entry;
  errs::Error err;
};

// Applies a NetBox item's custom fields to an entry: "access_ssh_username",
// "os_ssh_port" and "access_sudo_user" (when set and valid) replace the configured user,
// port and sudo user; then a non-blank sudo user turns sudo on, and sudo turns the TTY on.
// Nothing changes when the item has no custom-field map. An absent entry:
// ErrNilRosterMinionApply. Values of the wrong kind are ignored with a warning on `log`.
errs::Error applyCustomFields(std::optional<RosterMinion>& entry,
                              const std::optional<netbox::DynMap>& custom_fields,
                              logging::Logger* log, const std::string& id);

// Absent fields and empty lists are left out; "host" first.
void WriteJson(base::gojson::Writer& w, const RosterMinion& e);
// A roster as the "roster" command answers it; absent renders as null.
std::string RenderRoster(const std::optional<RosterMap>& roster);

}  // namespace pillarwell::datasources
