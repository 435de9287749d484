// The socket commands in one table: the "cmd" value each answers to and the CommandHandler
// method that answers it. The dispatcher looks commands up here, the metrics label commands
// by these names (their slot is the entry's index, the unknown name comes after the last),
// and the tests walk the table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/async.hpp"
#include "metrics/metrics.hpp"
#include "server/listener/command_handler.hpp"
#include "socketmsg/request.hpp"

namespace pillarwell::server::listener {

using HandlerCall = base::Task<CommandAnswer> (CommandHandler::*)(socketmsg::RequestRecord);

struct CommandSpec {
  std::string_view name;  // the "cmd" value, compared byte for byte
  HandlerCall call;
  // Logged (with the connection and the error) when there is no handler to answer.
  std::string_view no_handler_log;
};

inline constexpr std::array<CommandSpec, 4> kCommands = {{
    {"inventory", &CommandHandler::Inventory,
     "server.listenerTypes.BaseServer.CmdInv: Received error when fetching Inventory for %v: "
     "%v"},
    {"roster", &CommandHandler::Roster,
     "server.listenerTypes.BaseServer.CmdRost: Received error when fetching Roster for %v: %v"},
    {"rolelst", &CommandHandler::RoleList,
     "server.listenerTypes.BaseServer.CmdRoleLst: Received error when fetching role list for "
     "%v: %v"},
    {"roles", &CommandHandler::Roles,
     "server.listenerTypes.BaseServer.CmdRoles: Received error when fetching role list for %v: "
     "%v"},
}};

// The metrics' label for a name that is in no entry.
inline constexpr std::string_view kInvalidCommand = "invalid";
// The metrics' slot of an unknown name: after the table's entries.
inline constexpr size_t kInvalidCommandSlot = kCommands.size();
static_assert(kCommands.size() + 1 <= metrics::kCommandSlots);

// The entry named `name`; null when there is none.
constexpr const CommandSpec* FindCommand(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The names the metrics label commands with: the table's, then kInvalidCommand.
std::array<std::string_view, kCommands.size() + 1> CommandMetricNames();

}  // namespace pillarwell::server::listener
