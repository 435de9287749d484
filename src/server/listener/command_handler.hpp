// CommandHandler: where the four socket commands get their answers. The listeners hold one
// (the process-wide data handler once the data sources are set up); without one every
// command answers "no data handler configured".
//
// An implementation reads the command's arguments from the record's pairs, fetches and
// renders the data, and logs the command's own messages. It returns the JSON text of the
// answer, or the error to answer with; BaseServer turns either into the response record
// (the "data" or "error" pair followed by the request record's pairs).
#pragma once

#include <string>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "socketmsg/request.hpp"

namespace pillarwell::server::listener {

// A command's JSON answer (valid when `err` is null) and its error.
using CommandAnswer = errs::Result<std::string>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // "inventory": the minion's full record.
  virtual base::Task<CommandAnswer> Inventory(socketmsg::RequestRecord rec) = 0;
  // "roster": Salt SSH roster entries for a target.
  virtual base::Task<CommandAnswer> Roster(socketmsg::RequestRecord rec) = 0;
  // "rolelst": the known role names.
  virtual base::Task<CommandAnswer> RoleList(socketmsg::RequestRecord rec) = 0;
  // "roles": role name to minion IDs.
  virtual base::Task<CommandAnswer> Roles(socketmsg::RequestRecord rec) = 0;
};

}  // namespace pillarwell::server::listener
