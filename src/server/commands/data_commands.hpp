// DataCommands: the command handler backed by the data sources of a DataHolder (read when
// each command starts, so a reload that swaps them affects the next command and never one in
// flight). It reads each command's arguments from the request record, asks the data sources
// and renders the answer as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datasources/data_sources.hpp"
#include "logging/logger.hpp"
#include "server/commands/data_holder.hpp"
#include "server/listener/command_handler.hpp"

namespace pillarwell::server::commands {

// The arguments of a "roles" command.
struct RolesArgs {
  bool exploded = false;
  // Absent when no "role" pair was given.
  std::optional<std::vector<std::string>> roles;
  // Absent when no "filter" pair was given.
  std::optional<std::map<std::string, std::vector<std::string>>> filters;
  uint8_t searchBit = 3;
  // Set when a "filter" value is not "key:value"; the command then answers with it.
  errs::Error err;
};

// "sub" is true exactly for the single byte 0x01.
bool SubFlag(std::string_view value);
// The "rolelst" flag: the first "sub" pair's value (false without one).
bool RoleListExploded(const socketmsg::RequestRecord& rec);
RolesArgs ParseRolesArgs(const socketmsg::RequestRecord& rec);

// The error a "filter" value without a colon gives.
extern const errs::Error ErrBadFilter;

class DataCommands final : public listener::CommandHandler {
 public:
  // `data` is never null; the commands answer "no data handler configured" while it is
  // empty.
  DataCommands(logging::LoggerPtr log, std::shared_ptr<const DataHolder> data)
      : log_(std::move(log)), data_(std::move(data)) {}

  base::Task<listener::CommandAnswer> Inventory(socketmsg::RequestRecord rec) override;
  base::Task<listener::CommandAnswer> Roster(socketmsg::RequestRecord rec) override;
  base::Task<listener::CommandAnswer> RoleList(socketmsg::RequestRecord rec) override;
  base::Task<listener::CommandAnswer> Roles(socketmsg::RequestRecord rec) override;

 private:
  logging::LoggerPtr log_;
  std::shared_ptr<const DataHolder> data_;
};

}  // namespace pillarwell::server::commands
