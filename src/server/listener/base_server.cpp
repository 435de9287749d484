#include "server/listener/base_server.hpp"

#include <exception>
#include <string>

#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"

namespace pillarwell::server::listener {
namespace {

using socketmsg::FieldValuePair;
using socketmsg::RequestRecord;
using socketmsg::ResponseRecord;

using HandlerCall = base::Task<CommandAnswer> (CommandHandler::*)(RequestRecord);

// The shared shape of the four commands. `fetch_error` is logged when the answer is an error.
base::Task<CmdResult> RunCommand(CommandContext ctx, RequestRecord rec, HandlerCall call,
                                 std::string_view fetch_error) {
  CommandAnswer answer;
  if (!ctx.handler) {
    answer.err = errs::ErrNoDataHandler;
    ctx.log->Err(fetch_error, rec.ConnId(), answer.err);
  } else {
    answer = co_await (ctx.handler.get()->*call)(rec);
  }
  if (answer.err) co_return CmdResult{commands::ErrorRecord(rec, answer.err), answer.err};
  co_return CmdResult{commands::DataRecord(rec, std::move(answer.value)), nullptr};
}

}  // namespace

CommandContext BaseServer::Commands() const {
  return CommandContext{log ? log : std::make_shared<logging::NullLogger>(), cmdHandler};
}

base::Task<CmdResult> BaseServer::CmdInv(RequestRecord rec) const {
  return commands::CmdInv(Commands(), std::move(rec));
}
base::Task<CmdResult> BaseServer::CmdRost(RequestRecord rec) const {
  return commands::CmdRost(Commands(), std::move(rec));
}
base::Task<CmdResult> BaseServer::CmdRoleLst(RequestRecord rec) const {
  return commands::CmdRoleLst(Commands(), std::move(rec));
}
base::Task<CmdResult> BaseServer::CmdRoles(RequestRecord rec) const {
  return commands::CmdRoles(Commands(), std::move(rec));
}

void BaseServer::AddLoggerAs(std::string_view type,
                             const std::vector<logging::LoggerPtr>& loggers) {
  for (const auto& l : loggers) {
    if (l) {
      log = l;
      break;
    }
  }
  if (!log) log = std::make_shared<logging::NullLogger>();
  log->Debug("server.listenerTypes." + std::string(type) + ".AddLogger: Added log.");
}

namespace commands {

ResponseRecord DataRecord(const RequestRecord& rec, std::string json) {
  ResponseRecord out;
  out.Pairs.emplace_back(FieldValuePair("data", std::move(json)), rec.Pairs);
  return out;
}

ResponseRecord ErrorRecord(const RequestRecord& rec, const errs::Error& err) {
  ResponseRecord out;
  out.Pairs.emplace_back(FieldValuePair("error", err.Message()), rec.Pairs);
  return out;
}

base::Task<CmdResult> CmdInv(CommandContext ctx, RequestRecord rec) {
  return RunCommand(std::move(ctx), std::move(rec), &CommandHandler::Inventory,
                    "server.listenerTypes.BaseServer.CmdInv: Received error when fetching "
                    "Inventory for %v: %v");
}

base::Task<CmdResult> CmdRost(CommandContext ctx, RequestRecord rec) {
  return RunCommand(std::move(ctx), std::move(rec), &CommandHandler::Roster,
                    "server.listenerTypes.BaseServer.CmdRost: Received error when fetching "
                    "Roster for %v: %v");
}

base::Task<CmdResult> CmdRoleLst(CommandContext ctx, RequestRecord rec) {
  return RunCommand(std::move(ctx), std::move(rec), &CommandHandler::RoleList,
                    "server.listenerTypes.BaseServer.CmdRoleLst: Received error when fetching "
                    "role list for %v: %v");
}

base::Task<CmdResult> CmdRoles(CommandContext ctx, RequestRecord rec) {
  return RunCommand(std::move(ctx), std::move(rec), &CommandHandler::Roles,
                    "server.listenerTypes.BaseServer.CmdRoles: Received error when fetching "
                    "role list for %v: %v");
}

base::Task<CmdResult> Dispatch(CommandContext ctx, RequestRecord rec) {
  std::string cmd;
  for (const auto& p : rec.Pairs) {
    if (p.Name.String() == "cmd") {
      cmd = p.Value.String();
      break;
    }
  }
  metrics::CommandTimer timer;
  CmdResult r;
  metrics::Cmd which = metrics::Cmd::Invalid;
  if (cmd == "inventory") {
    which = metrics::Cmd::Inventory;
    r = co_await CmdInv(std::move(ctx), std::move(rec));
  } else if (cmd == "roster") {
    which = metrics::Cmd::Roster;
    r = co_await CmdRost(std::move(ctx), std::move(rec));
  } else if (cmd == "rolelst") {
    which = metrics::Cmd::RoleList;
    r = co_await CmdRoleLst(std::move(ctx), std::move(rec));
  } else if (cmd == "roles") {
    which = metrics::Cmd::Roles;
    r = co_await CmdRoles(std::move(ctx), std::move(rec));
  }
  if (which != metrics::Cmd::Invalid) {
    timer.Done(which, !r.err);
    co_return r;
  }
  timer.Done(metrics::Cmd::Invalid, false);
  ctx.log->Err(
      "server.listenerTypes.BaseServer.Dispatch: Received an invalid command %q for "
      "connection %v.",
      cmd, rec.ConnId());
  co_return CmdResult{ErrorRecord(rec, errs::ErrInvalidCmd), errs::ErrInvalidCmd};
}

}  // namespace commands
}  // namespace pillarwell::server::listener
