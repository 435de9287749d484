#include "server/listener/base_server.hpp"

#include <exception>
#include <string>

#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"
#include "server/listener/command_table.hpp"

namespace pillarwell::server::listener {
namespace {

using socketmsg::FieldValuePair;
using socketmsg::RequestRecord;
using socketmsg::ResponseRecord;

// The shared shape of the commands: the entry's handler method answers; without a handler
// the entry's line is logged and the answer is errs::ErrNoDataHandler.
base::Task<CmdResult> RunCommand(CommandContext ctx, RequestRecord rec, const CommandSpec& spec) {
  CommandAnswer answer;
  if (!ctx.handler) {
    answer.err = errs::ErrNoDataHandler;
    ctx.log->Err(spec.no_handler_log, rec.ConnId(), answer.err);
  } else {
    answer = co_await (ctx.handler.get()->*spec.call)(rec);
  }
  if (answer.err) co_return CmdResult{commands::ErrorRecord(rec, answer.err), answer.err};
  co_return CmdResult{commands::DataRecord(rec, std::move(answer.value)), nullptr};
}

}  // namespace

std::array<std::string_view, kCommands.size() + 1> CommandMetricNames() {
  std::array<std::string_view, kCommands.size() + 1> names{};
  for (size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  names[kInvalidCommandSlot] = kInvalidCommand;
  return names;
}

CommandContext BaseServer::Commands() const {
  return CommandContext{log ? log : std::make_shared<logging::NullLogger>(), cmdHandler};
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

base::Task<CmdResult> Dispatch(CommandContext ctx, RequestRecord rec) {
  std::string cmd;
  for (const auto& p : rec.Pairs) {
    if (p.Name.String() == "cmd") {
      cmd = p.Value.String();
      break;
    }
  }
  metrics::CommandTimer timer;
  if (const CommandSpec* spec = FindCommand(cmd)) {
    CmdResult r = co_await RunCommand(std::move(ctx), std::move(rec), *spec);
    timer.Done(static_cast<size_t>(spec - kCommands.data()), !r.err);
    co_return r;
  }
  timer.Done(kInvalidCommandSlot, false);
  ctx.log->Err(
      "server.listenerTypes.BaseServer.Dispatch: Received an invalid command %q for "
      "connection %v.",
      cmd, rec.ConnId());
  co_return CmdResult{ErrorRecord(rec, errs::ErrInvalidCmd), errs::ErrInvalidCmd};
}

}  // namespace commands
}  // namespace pillarwell::server::listener
