// Roster building: Salt SSH roster entries for a literal, glob or regex target, from the
// configured defaults and per-minion overrides, NetBox addresses and custom fields, and the
// Vault root password.
#include "datasources/roster.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "base/gofmt_map.hpp"
#include "base/strings.hpp"
#include "datasources/data_sources.hpp"
#include "datasources/plan.hpp"
#include "errs/result.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::datasources {
namespace {

using nlohmann::json;

// An empty list or map counts as not set (the JSON form leaves it out).
template <class T>
bool IsSet(const std::optional<T>& v) {
  if constexpr (requires { v->empty(); }) {
    return v && !v->empty();
  } else {
    return v.has_value();
  }
}

template <class T>
void Take(std::optional<T>& dst, const std::optional<T>& src) {
  if (IsSet(src)) dst = src;
}

// Fields the configuration leaves empty are dropped, as the JSON form omits them.
RosterBase Normalised(const RosterBase& b) {
  RosterBase out;
  Take(out.User, b.User);
  Take(out.Password, b.Password);
  Take(out.Port, b.Port);
  Take(out.DoSudo, b.DoSudo);
  Take(out.SudoUser, b.SudoUser);
  Take(out.DoTTY, b.DoTTY);
  Take(out.PrivateKey, b.PrivateKey);
  Take(out.KeyPasswd, b.KeyPasswd);
  Take(out.Timeout, b.Timeout);
  Take(out.MinionOptions, b.MinionOptions);
  Take(out.ThinDir, b.ThinDir);
  Take(out.CmdUmask, b.CmdUmask);
  Take(out.PrepScript, b.PrepScript);
  Take(out.PrepScriptArgs, b.PrepScriptArgs);
  Take(out.PathEnv, b.PathEnv);
  Take(out.SshOptions, b.SshOptions);
  return out;
}

// Drops the setting with this JSON key (unknown keys are ignored).
void Unset(RosterBase& b, const std::string& key) {
  if (key == "user")
    b.User.reset();
  else if (key == "passwd")
    b.Password.reset();
  else if (key == "port")
    b.Port.reset();
  else if (key == "sudo")
    b.DoSudo.reset();
  else if (key == "sudo_user")
    b.SudoUser.reset();
  else if (key == "tty")
    b.DoTTY.reset();
  else if (key == "priv")
    b.PrivateKey.reset();
  else if (key == "priv_passwd")
    b.KeyPasswd.reset();
  else if (key == "timeout")
    b.Timeout.reset();
  else if (key == "minion_opts")
    b.MinionOptions.reset();
  else if (key == "thin_dir")
    b.ThinDir.reset();
  else if (key == "cmd_umask")
    b.CmdUmask.reset();
  else if (key == "ssh_pre_flight")
    b.PrepScript.reset();
  else if (key == "ssh_pre_flight_args")
    b.PrepScriptArgs.reset();
  else if (key == "set_path")
    b.PathEnv.reset();
  else if (key == "ssh_options")
    b.SshOptions.reset();
}

// Reads an override over an entry: what the override sets replaces, lists replace, minion
// options are merged key by key.
void Overlay(RosterMinion& e, const MinionOverride& o) {
  RosterBase src = Normalised(o);
  if (o.Host) e.Host = o.Host;
  auto opts = e.MinionOptions;
  RosterBase& dst = e;
  Take(dst.User, src.User);
  Take(dst.Password, src.Password);
  Take(dst.Port, src.Port);
  Take(dst.DoSudo, src.DoSudo);
  Take(dst.SudoUser, src.SudoUser);
  Take(dst.DoTTY, src.DoTTY);
  Take(dst.PrivateKey, src.PrivateKey);
  Take(dst.KeyPasswd, src.KeyPasswd);
  Take(dst.Timeout, src.Timeout);
  Take(dst.ThinDir, src.ThinDir);
  Take(dst.CmdUmask, src.CmdUmask);
  Take(dst.PrepScript, src.PrepScript);
  Take(dst.PrepScriptArgs, src.PrepScriptArgs);
  Take(dst.PathEnv, src.PathEnv);
  Take(dst.SshOptions, src.SshOptions);
  if (src.MinionOptions) {
    if (!opts) opts.emplace();
    for (const auto& [k, v] : *src.MinionOptions) (*opts)[k] = v;
    dst.MinionOptions = std::move(opts);
  }
}

}  // namespace

// ---- one entry --------------------------------------------------------------------------------

errs::Error applyCustomFields(std::optional<RosterMinion>& entry,
                              const std::optional<netbox::DynMap>& custom_fields,
                              logging::Logger* log, const std::string& id) {
  if (!entry) return errs::ErrNilRosterMinionApply;
  if (!custom_fields) return nullptr;
  // SSH settings kept in NetBox take precedence over the configured ones.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = custom_fields->find(key);
    if (it == custom_fields->end() || it->second.is_null()) return std::nullopt;
    if (it->second.is_string()) return it->second.get<std::string>();
    if (log) {
      log->Warning(
          "datasources.RosterMinion.applyCustomFields: Custom field '%v' of minion '%v' is not "
          "text; ignored.",
          std::string(key), id);
    }
    return std::nullopt;
  };
  if (auto user = text("access_ssh_username"); user && !base::IsBlank(*user)) entry->User = *user;
  if (auto sudo_user = text("access_sudo_user"); sudo_user && !base::IsBlank(*sudo_user)) {
    entry->SudoUser = *sudo_user;
  }
  if (auto it = custom_fields->find("os_ssh_port");
      it != custom_fields->end() && !it->second.is_null()) {
    std::optional<int64_t> port;
    if (it->second.is_number_integer()) {
      port = it->second.get<int64_t>();
    } else if (it->second.is_number_float()) {
      // Converted only when it is a whole number in range (a cast of 1e300 is undefined).
      const double d = it->second.get<double>();
      if (d >= 1 && d <= 65535 && d == std::floor(d)) port = static_cast<int64_t>(d);
    } else if (it->second.is_string()) {
      const std::string& s = it->second.get_ref<const std::string&>();
      if (!s.empty() && s.size() <= 5 &&
          std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        port = std::stoll(s);
      }
    }
    if (port && *port >= 1 && *port <= 65535) {
      entry->Port = static_cast<uint16_t>(*port);
    } else if (log) {
      log->Warning(
          "datasources.RosterMinion.applyCustomFields: Custom field 'os_ssh_port' of minion '%v' "
          "is not a port number; ignored.",
          id);
    }
  }
  if (entry->SudoUser && !base::IsBlank(*entry->SudoUser)) entry->DoSudo = true;
  if (entry->DoSudo.value_or(false)) entry->DoTTY = true;
  return nullptr;
}

errs::Result<std::optional<RosterMinion>> Minion::Roster(
    std::initializer_list<const std::optional<RosterMinion>*> defaults,
    logging::Logger* log) const {
  std::optional<RosterMinion> entry;
  for (const auto* d : defaults) {
    if (d && *d) {
      entry = **d;
      break;
    }
  }
  if (!entry) entry.emplace();
  if (NetBox) {
    if (auto ip4 = NetBox->GetPrimaryIP4()) {
      entry->Host = ip4->String();
    } else if (auto ip6 = NetBox->GetPrimaryIP6()) {
      entry->Host = ip6->String();
    } else {
      entry->Host = NetBox->GetName();
    }
  }
  // A wide roster reads existing secrets without filling them: their password is the
  // stored one.
  if (Vault) {
    if (auto pw = Vault->StoredRootPassword()) entry->Password = std::move(*pw);
  }
  std::optional<netbox::DynMap> none;
  errs::Error err = applyCustomFields(entry, NetBox ? NetBox->GetCustomFields() : none, log, ID);
  return {std::move(entry), err};
}

std::optional<RosterMinion> DataSources::getDefaultRosterMinion(const std::string& id) {
  auto& l = Log();
  if (!rosterCfg) return std::nullopt;
  const MinionOverride* over = nullptr;
  if (auto it = rosterCfg->Minions.find(id); it != rosterCfg->Minions.end()) {
    l.Debug(
        "datasources.DataSources.getDefaultRosterMinion: Minion override for minion '%v' found.",
        id);
    over = &it->second;
  }
  std::optional<RosterMinion> entry;
  if (rosterCfg->Defaults) {
    l.Debug(
        "datasources.DataSources.getDefaultRosterMinion: Roster defaults specified. Building "
        "default Roster item.");
    RosterBase base = Normalised(*rosterCfg->Defaults);
    if (over) {
      for (const auto& key : over->UnsetDefaults) Unset(base, key);
    }
    entry.emplace();
    static_cast<RosterBase&>(*entry) = std::move(base);
    l.Debug("datasources.DataSources.getDefaultRosterMinion: Roster defaults configured.");
  }
  if (over) {
    if (!entry) entry.emplace();
    Overlay(*entry, *over);
  }
  return entry;
}

// ---- the search ---------------------------------------------------------------------------------
//
// A roster request is one plan (datasources/plan.hpp) over one state struct, `RosterLookup`:
// a glob or regex target finds the items in NetBox and, beside that search, reads the
// existing secrets of the names it matched as the search hands them over (the population of
// the items - interfaces, addresses, prefixes - takes most of the search); once both are in,
// the minions are made from the items and take their secrets, the missing ones are created a
// few at a time, then the entries are derived. A literal target takes the full inventory
// lookup, then derives its entry. The join (GetRoster) reads the steps' outcomes in that
// order.

namespace {

using plan::Facts;

// The facts of the roster plans.
enum : Facts {
  kItems = 1 << 0,        // NetBox's items of the pattern
  kNamesRead = 1 << 1,    // the search has ended; the names it handed over read
  kSecretsRead = 1 << 2,  // every item's minion with its existing secret; the others listed
  kMinions = 1 << 3,      // every minion with its record
  kEntries = 1 << 4,      // the entries derived (or each one's error)
};

// The outcome of one name's read of its existing secret (ErrNoVault: it has none).
struct NameRead {
  vault::MinionPtr secret;
  errs::Error err;
};

struct RosterLookup {
  // The caller's set (alive for the whole request).
  DataSources* ds = nullptr;
  std::string pattern, method;
  Options opts;
  base::StopPtr stop;
  logging::LoggerPtr log;
  base::Executor ex;

  // Glob and regex, during the search: the names the search matched, each once in the order
  // they came (a name that is both a device and a VM is read once), their reads' outcomes
  // (by position), the next one to read, and whether the search has ended. The readers
  // wait for more names on the last of `arrivals`, set when names come or the search ends
  // (one event per round: an event stays set).
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> name_pos;
  std::vector<NameRead> reads;
  size_t next_read = 0;
  bool search_ended = false;
  std::vector<std::unique_ptr<base::Event>> arrivals;

  // Glob and regex: the items, their minions (records found or created), the minions
  // without a secret (positions in `minions`, ascending) and the creations' state.
  std::optional<std::vector<netbox::ItemPtr>> items;
  std::vector<Minion> minions;
  std::vector<size_t> missing;
  std::vector<errs::Error> creation_errors;  // by position in `missing`
  size_t next_creation = 0;
  // Every failure of the Vault step (reads and creations), in the order they came.
  multierr::Collector vault_errors;
  // Outcomes: the set-up or search failure, the Vault step's failure, the literal target's
  // inventory failure (each fails the request), and the derivations.
  errs::Error setup_err, search_err, vault_err, inventory_err;
  std::vector<RosterOutcome> derived;
  errs::Error derive_err;
};

// Lists names to read (those not listed yet), without waking the readers.
void AddNames(RosterLookup* s, std::vector<std::string> names) {
  for (auto& n : names) {
    if (s->name_pos.emplace(n, s->names.size()).second) s->names.push_back(std::move(n));
  }
  s->reads.resize(s->names.size());
}

// The search's sink: names matched, their objects not fetched yet. Wakes the readers and
// opens the next round.
void NamesFound(RosterLookup* s, std::vector<std::string> names) {
  AddNames(s, std::move(names));
  s->arrivals.back()->Set();
  s->arrivals.push_back(std::make_unique<base::Event>(s->ex));
}

// An entry takes from NetBox the host's name, custom fields and addresses (its primary
// address, else the first of its interfaces'), never prefixes, network defaults or the site:
// those are not read for a wide roster.
constexpr netbox::ItemDetail kRosterDetail = netbox::ItemDetail::kAddresses;

// The set-ups and the search; kItems, or setup_err / search_err.
base::Task<Facts> SearchItems(RosterLookup* s) {
  auto& l = *s->log;
  DataSources& ds = *s->ds;
  if (errs::Error err = ds.NetBox->Setup(co_await asio::this_coro::executor)) {
    s->setup_err = err;
    co_return 0;
  }
  if (errs::Error err = co_await ds.Vault->Setup()) {
    s->setup_err = err;
    co_return 0;
  }
  // The sink holds the state by raw pointer: the state outlives the plan.
  netbox::NameSink sink = [s](std::vector<std::string> names) { NamesFound(s, std::move(names)); };
  netbox::Result<std::vector<netbox::ItemPtr>> found;
  if (s->method == "glob") {
    found = co_await ds.NetBox->GetItemsGlob(s->pattern, std::move(sink), kRosterDetail);
  } else {
    found = co_await ds.NetBox->GetItemsRegex(s->pattern, std::move(sink), kRosterDetail);
  }
  if (found.err) {
    l.Err(base::gofmt::Format("datasources.DataSources.GetRoster: Received error when "
                              "performing %s Roster request for '%%v': %%v",
                              s->method),
          s->pattern, found.err);
    s->search_err = found.err;
    co_return 0;
  }
  s->items = std::move(found.value);
  co_return kItems;
}

// Needs: nothing (glob and regex). Fills in: kItems (NetBox's items of the pattern), or
// setup_err / search_err. Hands each kind's matched names to the readers on the way, and
// marks the search ended however it ends (also on a failure or a throw), so that no reader
// waits for names that will not come.
base::Task<Facts> FindItems(RosterLookup* s) {
  Facts got = 0;
  try {
    got = co_await SearchItems(s);
  } catch (...) {
    s->search_ended = true;
    s->arrivals.back()->Set();
    throw;
  }
  s->search_ended = true;
  s->arrivals.back()->Set();
  co_return got;
}

// The secrets a roster request reads, then creates, at once (vault_concurrency).
size_t VaultWidth(const RosterLookup* s) {
  return static_cast<size_t>(std::max<uint64_t>(s->ds->VaultConcurrency, 1));
}

// One worker of the reads: takes the next name until none is left and the search has
// ended, waiting for names meanwhile; once the search has failed, no further read starts.
// The outcomes are kept by name: what they mean is decided once the items are in.
base::ErrTask ReadNames(RosterLookup* s) {
  for (;;) {
    if (s->search_ended && !s->items) co_return nullptr;
    if (s->next_read < s->names.size()) {
      const size_t i = s->next_read++;
      const std::string id = s->names[i];
      auto [v, err] = co_await s->ds->Vault->GetExistingMinion(id);
      s->reads[i] = NameRead{std::move(v), std::move(err)};
      continue;
    }
    if (s->search_ended) co_return nullptr;
    base::Event* more = s->arrivals.back().get();
    co_await more->Wait();
    if (!more->IsSet()) co_return nullptr;  // cancelled
  }
}

// Needs: nothing (glob and regex; runs beside the search). Fills in: kNamesRead (the
// existing secrets of every name the search handed over read, at most vault_concurrency
// at a time, once the search has ended).
base::Task<Facts> ReadSecrets(RosterLookup* s) {
  std::vector<base::ErrTask> readers;
  for (size_t w = 0; w < VaultWidth(s); ++w) readers.push_back(ReadNames(s));
  co_await base::FanOut(std::move(readers));
  co_return kNamesRead;
}

// Needs: kItems and kNamesRead. Fills in: kSecretsRead (every item's minion, in item order,
// with the secret read for its name; the ones without a secret listed), or kMinions at once
// when there are no items; vault_err when NetBox gave no list at all. Reads of names that
// are not among the items are dropped (their failures too): nothing is created for them.
base::Task<Facts> MatchSecrets(RosterLookup* s) {
  if (!s->items) {
    s->vault_err = errs::ErrNoListNetBox;
    co_return 0;
  }
  if (s->items->empty()) co_return kMinions;
  s->minions.reserve(s->items->size());
  for (auto& item : *s->items) {
    Minion m;
    m.ID = item->GetName();
    m.IsVirtual = item->IsVirtual();
    m.NetBox = item;
    s->minions.push_back(std::move(m));
  }
  s->log->Debug(
      "datasources.DataSources.populateVaultFromNetBox: Populating Vault values from NetBox for "
      "%v netbox.InventoryItems...",
      static_cast<int64_t>(s->minions.size()));
  // The search hands over every name it fetches; an item whose name it did not is read now
  // (the search has ended: the readers stop once these are done).
  std::vector<std::string> unread;
  for (const auto& m : s->minions) {
    if (!s->name_pos.contains(m.ID)) unread.push_back(m.ID);
  }
  if (!unread.empty()) {
    AddNames(s, std::move(unread));
    std::vector<base::ErrTask> readers;
    for (size_t w = 0; w < std::min(VaultWidth(s), s->names.size() - s->next_read); ++w) {
      readers.push_back(ReadNames(s));
    }
    co_await base::FanOut(std::move(readers));
  }
  // A minion without a secret is listed as missing; a failed read is reported in minion
  // order.
  for (size_t i = 0; i < s->minions.size(); ++i) {
    auto& m = s->minions[i];
    const NameRead& r = s->reads[s->name_pos.at(m.ID)];
    if (r.err == errs::ErrNoVault) {
      s->missing.push_back(i);
      continue;
    }
    if (r.err) {
      s->log->Err(
          "datasources.DataSources.populateVaultFromNetBox: Error when fetching vault.Minion "
          "for minion '%v': %v",
          m.ID, r.err);
      s->vault_errors.Add(r.err);
      continue;
    }
    // A name that is both a device and a VM: both minions take the one record (only read).
    m.Vault = r.secret;
  }
  co_return kSecretsRead;
}

// One worker of the creations: takes the next missing minion until none is left; once the
// request is stopped, the rest are only marked as not created (a stop - the client hung up,
// the deadline passed, the service stops - leaves the ones not yet begun alone while the
// ones begun finish their writes).
base::ErrTask CreateMissing(RosterLookup* s) {
  while (s->next_creation < s->missing.size()) {
    const size_t k = s->next_creation++;
    auto& m = s->minions[s->missing[k]];
    if (errs::Error reason = base::StopReason(s->stop)) {
      s->creation_errors[k] = StoppedError(m.ID, reason);
      continue;
    }
    auto [v, err] = co_await s->ds->Vault->GetCreateMinion(m.ID);
    if (err) {
      s->log->Err(
          "datasources.DataSources.populateVaultFromNetBox: Error when fetching vault.Minion "
          "for minion '%v': %v",
          m.ID, err);
      s->creation_errors[k] = err;
      continue;
    }
    m.Vault = std::move(v);
  }
  co_return nullptr;
}

// Needs: kSecretsRead. Fills in: kMinions (the missing secrets created, at most
// vault_concurrency at a time, each with its key generation), or vault_err (the reads' and
// creations' errors).
base::Task<Facts> CreateSecrets(RosterLookup* s) {
  auto& l = *s->log;
  if (!s->missing.empty()) {
    s->creation_errors.resize(s->missing.size());
    std::vector<base::ErrTask> workers;
    for (size_t w = 0; w < std::min(VaultWidth(s), s->missing.size()); ++w) {
      workers.push_back(CreateMissing(s));
    }
    co_await base::FanOut(std::move(workers));
    size_t stopped = 0;
    for (const auto& e : s->creation_errors) {
      if (errs::Is(e, ErrStopped)) {
        ++stopped;
      } else if (e) {
        s->vault_errors.Add(e);
      }
    }
    if (stopped > 0) {
      s->vault_errors.Add(base::gofmt::Errorf("the secrets of %d minion(s) were not created: %v",
                                              stopped, base::StopReason(s->stop)));
      l.Info(
          "datasources.DataSources.populateVaultFromNetBox: Not creating the secrets of %d "
          "minion(s): %v.",
          static_cast<int64_t>(stopped), base::StopReason(s->stop));
    }
  }
  if (errs::Error err = s->vault_errors.ToError()) {
    l.Info(
        "datasources.DataSources.populateVaultFromNetBox: Failed to successfully complete "
        "populating Vault from Netbox for %v Minions without errors; result may be "
        "unpredictable.",
        static_cast<int64_t>(s->minions.size()));
    s->vault_err = err;
    co_return 0;
  }
  l.Info(
      "datasources.DataSources.populateVaultFromNetBox: Successfully populated Vault values from "
      "NetBox for %v Minions.",
      static_cast<int64_t>(s->minions.size()));
  co_return kMinions;
}

// Needs: nothing (a literal target). Fills in: kMinions (the minion's full inventory
// record), or inventory_err.
base::Task<Facts> Inventory(RosterLookup* s) {
  auto [m, err] = co_await s->ds->GetInventory(s->pattern, s->opts, s->stop);
  if (err) {
    s->log->Err(
        "datasources.DataSources.GetRoster: Received error when performing literal Roster "
        "request for '%v': %v",
        s->pattern, err);
    s->inventory_err = err;
    co_return 0;
  }
  s->minions.push_back(std::move(*m));
  co_return kMinions;
}

// The entry of minion i: its configured defaults and override, NetBox host, Vault password
// and custom fields.
base::ErrTask DeriveOne(RosterLookup* s, size_t i) {
  auto& l = *s->log;
  const Minion& m = s->minions[i];
  l.Debug(
      "datasources.DataSources.GetRoster: Deriving datasources.RosterMinion '%v' from "
      "datasources.Minion.",
      m.ID);
  std::optional<RosterMinion> defaults = s->ds->getDefaultRosterMinion(m.ID);
  auto [entry, err] = m.Roster({&defaults}, s->log.get());
  if (err) {
    l.Err(
        "datasources.DataSources.GetRoster: Error when performing a datasources.Minion to "
        "datasources.RosterMinion derivation for %v search pattern '%v' for minion '%v': %v",
        s->method, s->pattern, m.ID, err);
    s->derived[i].err = err;
    co_return err;
  }
  l.Debug(
      "datasources.DataSources.GetRoster: Successfully derived a datasources.RosterMinion for "
      "datasources.Minion '%v' (%v search for '%v').",
      m.ID, s->method, s->pattern);
  s->derived[i].entry = std::move(entry);
  co_return nullptr;
}

// Needs: kMinions. Fills in: kEntries (each minion's entry or error, all at once; a failed
// one does not stop the others).
base::Task<Facts> DeriveEntries(RosterLookup* s) {
  s->derived.resize(s->minions.size());
  std::vector<base::ErrTask> tasks;
  tasks.reserve(s->minions.size());
  for (size_t i = 0; i < s->minions.size(); ++i) tasks.push_back(DeriveOne(s, i));
  s->derive_err = co_await base::FanOut(std::move(tasks));
  co_return kEntries;
}

// A glob or regex target.
const std::array<plan::Step<RosterLookup>, 5> kSearchPlan{{
    {"find items", 0, kItems, &FindItems},
    {"read secrets", 0, kNamesRead, &ReadSecrets},
    {"match secrets", kItems | kNamesRead, kSecretsRead | kMinions, &MatchSecrets},
    {"create secrets", kSecretsRead, kMinions, &CreateSecrets},
    {"derive entries", kMinions, kEntries, &DeriveEntries},
}};

// A literal target (a minion ID).
const std::array<plan::Step<RosterLookup>, 2> kLiteralPlan{{
    {"inventory", 0, kMinions, &Inventory},
    {"derive entries", kMinions, kEntries, &DeriveEntries},
}};

}  // namespace

base::Task<errs::Result<std::optional<RosterMap>>> DataSources::GetRoster(std::string pattern,
                                                                          Options opts,
                                                                          base::StopPtr stop) {
  using Out = errs::Result<std::optional<RosterMap>>;
  auto& l = Log();
  l.Debug("datasources.DataSources.GetRoster: Received Roster request for '%v' with opts:\n%#v",
          base::EscapeForLog(pattern), base::gofmt::StringMap(opts));
  if (errs::Error err = CheckTarget("roster pattern", pattern)) {
    l.Err("datasources.DataSources.GetRoster: %v", err);
    co_return Out{std::nullopt, err};
  }
  std::string method;
  if (auto it = opts.find("method"); it != opts.end()) method = base::ToLower(it->second);
  // The method as log lines print it (the client chose it).
  const std::string method_text = base::EscapeForLog(method);
  l.Debug("datasources.DataSources.GetRoster: Performing a %v fetch for '%v'.", method_text,
          pattern);

  RosterLookup s;
  s.ds = this;
  s.pattern = pattern;
  s.method = method;
  s.opts = std::move(opts);
  s.stop = std::move(stop);
  s.log = log;
  errs::Error perr;
  if (method == "glob" || method == "regex") {
    if (!NetBox || !Vault) co_return Out{std::nullopt, errs::ErrNoDataHandler};
    s.ex = co_await asio::this_coro::executor;
    s.arrivals.push_back(std::make_unique<base::Event>(s.ex));
    auto [facts, err] = co_await plan::Execute(&s, kSearchPlan);
    perr = err;
  } else if (method == "literal" || method.empty()) {
    auto [facts, err] = co_await plan::Execute(&s, kLiteralPlan);
    perr = err;
  }
  // The outcomes, in the order of the steps.
  if (perr) co_return Out{std::nullopt, perr};
  if (s.setup_err) co_return Out{std::nullopt, s.setup_err};
  if (s.search_err) co_return Out{std::nullopt, s.search_err};
  if (s.vault_err) {
    l.Err(base::gofmt::Format("datasources.DataSources.GetRoster: Received error when "
                              "populating Vault values from NetBox during %s Roster request "
                              "for '%%v': %%v",
                              method),
          pattern, s.vault_err);
    co_return Out{std::nullopt, s.vault_err};
  }
  if (s.inventory_err) co_return Out{std::nullopt, s.inventory_err};

  std::optional<RosterMap> result;
  for (size_t i = 0; i < s.derived.size(); ++i) {
    auto& d = s.derived[i];
    if (!d.entry) continue;
    if (!result) result.emplace();
    (*result)[s.minions[i].ID] = std::move(*d.entry);
  }
  if (s.derive_err) {
    l.Warning(
        "datasources.DataSources.GetRoster: Failed to successfully complete Roster request for %v "
        "pattern '%v' without errors; result may contain nil CfgRosterMinions.",
        method_text, pattern);
    co_return Out{std::move(result), s.derive_err};
  }
  l.Info(
      "datasources.DataSources.GetRoster: Successfully completed Roster request for %v pattern "
      "'%v'; %v results.",
      method_text, pattern, static_cast<int64_t>(result ? result->size() : 0));
  co_return Out{std::move(result), nullptr};
}

// ---- JSON -----------------------------------------------------------------------------------

void WriteJson(base::gojson::Writer& w, const RosterMinion& e) {
  w.BeginObject();
  auto text = [&](const char* k, const std::optional<std::string>& v) {
    if (v) w.Key(k).String(*v);
  };
  auto flag = [&](const char* k, const std::optional<bool>& v) {
    if (v) w.Key(k).Bool(*v);
  };
  auto num = [&](const char* k, const std::optional<uint64_t>& v) {
    if (v) w.Key(k).Uint(*v);
  };
  text("host", e.Host);
  text("user", e.User);
  text("passwd", e.Password);
  if (e.Port) w.Key("port").Uint(*e.Port);
  flag("sudo", e.DoSudo);
  text("sudo_user", e.SudoUser);
  flag("tty", e.DoTTY);
  text("priv", e.PrivateKey);
  text("priv_passwd", e.KeyPasswd);
  num("timeout", e.Timeout);
  if (e.MinionOptions && !e.MinionOptions->empty()) {
    w.Key("minion_opts").BeginObject();
    for (const auto& [k, v] : *e.MinionOptions) {
      w.Key(k);
      w.Value(v);
    }
    w.EndObject();
  }
  text("thin_dir", e.ThinDir);
  num("cmd_umask", e.CmdUmask);
  text("ssh_pre_flight", e.PrepScript);
  if (e.PrepScriptArgs && !e.PrepScriptArgs->empty()) {
    w.Key("ssh_pre_flight_args").BeginArray();
    for (const auto& a : *e.PrepScriptArgs) w.String(a);
    w.EndArray();
  }
  text("set_path", e.PathEnv);
  if (e.SshOptions && !e.SshOptions->empty()) {
    w.Key("ssh_options").BeginArray();
    for (const auto& o : *e.SshOptions) w.String(o.String());
    w.EndArray();
  }
  w.EndObject();
}

std::string RenderRoster(const std::optional<RosterMap>& roster) {
  base::gojson::Writer w;
  if (!roster) {
    w.Null();
    return w.Take();
  }
  w.BeginObject();
  for (const auto& [id, e] : *roster) {
    w.Key(id);
    WriteJson(w, e);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace pillarwell::datasources
