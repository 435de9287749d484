// BaseServer: the part every listener kind shares — whether it is switched on — and, at run
// time, its logger and the command handler its commands answer from.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"
#include "server/listener/command_handler.hpp"
#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

namespace pillarwell::server::listener {

// What a command gives back: the response record (also on failure, then carrying the
// "error" pair) and the error.
using CmdResult = errs::Result<socketmsg::ResponseRecord>;

// What a running command needs, held by value so that a command in flight does not depend on
// the listener that started it.
struct CommandContext {
  logging::LoggerPtr log;  // never null
  std::shared_ptr<CommandHandler> handler;
};

struct BaseServer {
  // Absent counts as off; an explicit false survives the merge over the defaults.
  std::optional<bool> Enable;

  // Run-time state (not read from the configuration file).
  logging::LoggerPtr log;
  std::shared_ptr<CommandHandler> cmdHandler;

  bool IsEnabled() const { return Enable.value_or(false); }
  void SetCommandHandler(std::shared_ptr<CommandHandler> h) { cmdHandler = std::move(h); }
  // The logger (a discarding one when none was added) and the command handler.
  CommandContext Commands() const;

 protected:
  // Keeps the first present logger of `loggers`; with none, keeps the one set before or, when
  // there is none either, a logger that discards everything. Then logs
  // "server.listenerTypes.<type>.AddLogger: Added log." at debug level.
  void AddLoggerAs(std::string_view type, const std::vector<logging::LoggerPtr>& loggers);
};

namespace commands {

// Runs the command named by the record's first "cmd" pair, looked up in kCommands
// (command_table.hpp; compared byte for byte): the entry's handler method answers with a
// "data" pair holding its JSON or an "error" pair, followed by the request record's pairs;
// without a handler the error is errs::ErrNoDataHandler. Any other name is answered with an
// "error" pair carrying errs::ErrInvalidCmd, so that every command record gets its answer.
base::Task<CmdResult> Dispatch(CommandContext ctx, socketmsg::RequestRecord rec);

// The response records of a command: ("data", json) or ("error", the error's text), each
// followed by all pairs of `rec` in order.
socketmsg::ResponseRecord DataRecord(const socketmsg::RequestRecord& rec, std::string json);
socketmsg::ResponseRecord ErrorRecord(const socketmsg::RequestRecord& rec, const errs::Error& err);

}  // namespace commands

}  // namespace pillarwell::server::listener
