#include "server/commands/data_commands.hpp"

#include "base/gofmt_map.hpp"
#include "base/gojson.hpp"
#include "base/strings.hpp"

namespace pillarwell::server::commands {
namespace {

using listener::CommandAnswer;
using socketmsg::RequestRecord;

// Source-like forms for the debug line: []string{"a", "b"} and
// map[string][]string{"k":[]string{"v"}}; absent values print as typed nils.
base::gofmt::Arg RolesArg(const std::optional<std::vector<std::string>>& roles) {
  return roles ? base::gofmt::Arg(*roles) : base::gofmt::Nil("[]string");
}

base::gofmt::Arg FiltersArg(
    const std::optional<std::map<std::string, std::vector<std::string>>>& f) {
  return f ? base::gofmt::StringMap(*f) : base::gofmt::Nil("map[string][]string");
}

std::string RenderList(const std::optional<std::vector<std::string>>& list) {
  base::gojson::Writer w;
  if (!list) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : *list) w.String(s);
    w.EndArray();
  }
  return w.Take();
}

std::string RenderRoleMap(const datasources::netbox::RoleMinions& m) {
  base::gojson::Writer w;
  w.BeginObject();
  for (const auto& [role, minions] : m) {
    w.Key(role);
    w.BeginArray();
    for (const auto& id : minions) w.String(id);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

const errs::Error ErrBadFilter = errs::Error::New(
    "a filter must be given as key:value (the key and the value separated by a colon)");

bool SubFlag(std::string_view value) { return value.size() == 1 && value[0] == '\x01'; }

bool RoleListExploded(const RequestRecord& rec) {
  for (const auto& p : rec.Pairs) {
    if (p.Name.String() == "sub") return SubFlag(p.Value.String());
  }
  return false;
}

RolesArgs ParseRolesArgs(const RequestRecord& rec) {
  RolesArgs a;
  uint8_t objtype = 0;
  for (const auto& p : rec.Pairs) {
    const std::string& name = p.Name.String();
    const std::string& value = p.Value.String();
    if (name == "sub") {
      a.exploded = SubFlag(value);
    } else if (name == "role") {
      std::vector<std::string> roles;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        roles.push_back(std::string(base::TrimSpace(std::string_view(value).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start))));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      a.roles = std::move(roles);
    } else if (name == "filter") {
      if (!a.filters) a.filters.emplace();
      size_t colon = value.find(':');
      if (colon == std::string::npos) {
        if (!a.err) {
          a.err = errs::Error::Wrap(
              ErrBadFilter, base::gofmt::Format("invalid filter %#v: %v", value, ErrBadFilter));
        }
        continue;
      }
      (*a.filters)[value.substr(0, colon)].push_back(value.substr(colon + 1));
    } else if (name == "objecttype") {
      objtype = value.empty() ? 0 : static_cast<uint8_t>(value.back());
    }
  }
  a.searchBit = objtype == 0 ? 3 : objtype;
  return a;
}

namespace {

// The minion ID ("ptrn", the last one counts; absent: empty) and the other pairs as options.
std::pair<std::string, datasources::Options> PatternAndOptions(const RequestRecord& rec) {
  std::pair<std::string, datasources::Options> out;
  for (const auto& p : rec.Pairs) {
    if (p.Name.String() == "ptrn") {
      out.first = p.Value.String();
    } else {
      out.second[p.Name.String()] = p.Value.String();
    }
  }
  return out;
}

// The IDs of a roster answer, for the debug line (the entries carry passwords).
std::string RosterIds(const std::optional<datasources::RosterMap>& roster) {
  std::string out = "[";
  if (roster) {
    bool first = true;
    for (const auto& [id, e] : *roster) {
      if (!first) out += " ";
      first = false;
      out += id;
    }
  }
  return out + "]";
}

}  // namespace

base::Task<CommandAnswer> DataCommands::Inventory(RequestRecord rec) {
  auto [id, opts] = PatternAndOptions(rec);
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdInv: Fetching Inventory minion '%v' for connection "
      "%v...",
      base::EscapeForLog(id), rec.ConnId());
  auto data = data_->Get();
  errs::Error err;
  std::optional<datasources::Minion> m;
  if (!data) {
    err = errs::ErrNoDataHandler;
  } else {
    auto [found, ferr] = co_await data->GetInventory(id, std::move(opts), rec.Stop());
    m = std::move(found);
    err = ferr;
  }
  if (err) {
    log_->Err(
        "server.listenerTypes.BaseServer.CmdInv: Received error when fetching Inventory for %v: "
        "%v",
        rec.ConnId(), err);
    co_return CommandAnswer{{}, err};
  }
  // The record holds secrets: the debug line names the minion only.
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdInv: Retrieved and collated Inventory Minion result "
      "'%v' for request %v.",
      m->ID, rec.ConnId());
  std::string json = datasources::ToJson(*m);
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdInv: Successfully rendered Inventory data for %v.",
      rec.ConnId());
  co_return CommandAnswer{std::move(json), nullptr};
}

base::Task<CommandAnswer> DataCommands::Roster(RequestRecord rec) {
  auto [pattern, opts] = PatternAndOptions(rec);
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdRost: Fetching Roster minion '%v' for connection %v...",
      base::EscapeForLog(pattern), rec.ConnId());
  auto data = data_->Get();
  errs::Error err;
  std::optional<datasources::RosterMap> roster;
  if (!data) {
    err = errs::ErrNoDataHandler;
  } else {
    auto [found, ferr] = co_await data->GetRoster(pattern, std::move(opts), rec.Stop());
    roster = std::move(found);
    err = ferr;
  }
  if (err) {
    log_->Err(
        "server.listenerTypes.BaseServer.CmdRost: Received error when fetching Roster for %v: %v",
        rec.ConnId(), err);
    co_return CommandAnswer{{}, err};
  }
  // The entries hold passwords: the debug line names the minions only.
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdRost: Found Roster Minion result '%v' for request %v.",
      RosterIds(roster), rec.ConnId());
  co_return CommandAnswer{datasources::RenderRoster(roster), nullptr};
}

base::Task<CommandAnswer> DataCommands::RoleList(RequestRecord rec) {
  bool exploded = RoleListExploded(rec);
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdRoleLst: Fetching role name list for connection %v "
      "(exploded: %v)...",
      rec.ConnId(), exploded);
  auto data = data_->Get();
  errs::Error err;
  std::optional<std::vector<std::string>> roles;
  if (!data || !data->NetBox) {
    err = errs::ErrNoDataHandler;
  } else {
    auto res = co_await data->NetBox->GetRoles(exploded);
    roles = std::move(res.value);
    err = std::move(res.err);
  }
  if (err) {
    log_->Err(
        "server.listenerTypes.BaseServer.CmdRoleLst: Received error when fetching role list for "
        "%v: %v",
        rec.ConnId(), err);
    co_return CommandAnswer{{}, err};
  }
  co_return CommandAnswer{RenderList(roles), nullptr};
}

base::Task<CommandAnswer> DataCommands::Roles(RequestRecord rec) {
  RolesArgs a = ParseRolesArgs(rec);
  log_->Debug(
      "server.listenerTypes.BaseServer.CmdRoles: Fetching role name map for connection "
      "%v:\n\texploded: %v\n\troles: %#v\n\tfilter: %#v",
      rec.ConnId(), a.exploded, RolesArg(a.roles), FiltersArg(a.filters));
  auto data = data_->Get();
  errs::Error err = a.err;
  datasources::netbox::RoleMinions m;
  if (!err && (!data || !data->NetBox)) err = errs::ErrNoDataHandler;
  if (!err) {
    auto res = co_await data->NetBox->GetRoleMinions(
        a.exploded, a.roles.value_or(std::vector<std::string>{}),
        a.filters.value_or(datasources::netbox::FilterMap{}), a.searchBit);
    m = std::move(res.value);
    err = std::move(res.err);
  }
  if (err) {
    log_->Err(
        "server.listenerTypes.BaseServer.CmdRoles: Received error when fetching role list for "
        "%v: %v",
        rec.ConnId(), base::EscapeForLog(err.Message()));
    co_return CommandAnswer{{}, err};
  }
  co_return CommandAnswer{RenderRoleMap(m), nullptr};
}

}  // namespace pillarwell::server::commands
