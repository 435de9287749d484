/*
 * Looks up, creates and searches minion records in Vault, lists realms and PKI roles, and makes
 * RSA keys. Cleanup takes over the key and role settings; Setup readies the embedded client and
 * makes engine. The record calls meet in Coalesced, which joins callers asking for the same ID,
 * runs a Loader inside the flight and hands out the result, so the client must be owned by a
 * shared_ptr. The glob and regex searches collect IDs realm by realm, then fetch the matches
 * through GetMinion. NewKey and Cleanup both work on the one pool behind KeyPool::Global().
 */
#include "datasources/vault/client.hpp"

#include <algorithm>
#include <cctype>

#include "base/glob.hpp"
#include "base/gofmt_map.hpp"
#include "base/http/client.hpp"
#include "base/regex.hpp"
#include "base/strings.hpp"
#include "datasources/vault/key_pool.hpp"
#include "datasources/vault/loader.hpp"
#include "errs/result.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/handler.hpp"
#include "vaultapp/realm.hpp"

namespace pillarwell::datasources::vault {

namespace {

// The configured text of the role secret that failed to convert.
std::string RawOf(const errs::Error& err) {
  if (const auto* pe = errs::As<pwgen::PwSpecError>(err)) return pe->Value;
  return {};
}

}  // namespace

// The qualified call below runs the embedded client's set-up, not this class's Setup, so engine
// and the shared answers are not made here. If it fails, the key settings and pwspec stay as they
// were.
base::ErrTask Client::Cleanup() {
  auto log = Log();
  log->Debug(
      "datasources.vault.Client.Cleanup: Performing cleanup/setup on nested vaultapp.Client.");
  if (errs::Error err = co_await vaultapp::Client::Setup()) {
    log->Err(
        "datasources.vault.Client.Cleanup: Received error performing cleanup on nested "
        "vaultapp.Client: %v",
        err);
    co_return err;
  }
  log->Debug("datasources.vault.Client.Cleanup: Nested vaultapp.Client cleanup complete.");
  // The key threads are made at the first key (a reload cannot change their number); the
  // spare keys follow the last configuration checked.
  base::SetKeyThreads(KeyThreads.value_or(0));
  KeyPool::Global().SetCapacity(SpareKeys.value_or(KeyPool::kDefaultSpareKeys));
  if (!PwSpecRaw.empty()) {
    log->Debug("datasources.vault.Client.Cleanup: Parsing Vault.PwSpecRaw.");
    auto [specs, err] = pwgen::ParsePwSpec(PwSpecRaw);
    if (err) {
      log->Err(
          "datasources.vault.Client.Cleanup: Received error from Vault Cleanup when converting "
          "a raw pwspec ('%v') to native: %v",
          RawOf(err), err);
      // Returning before the assignment keeps the previous pwspec whole when the new text does not
      // parse.
      co_return err;
    }
    pwspec = std::move(specs);
    // The role secrets are not secret themselves (role names and password rules).
    log->Debug(
        "datasources.vault.Client.Cleanup: Parsed Vault.PwSpecRaw (%#v) to Vault.pwspec:\n%v",
        base::gofmt::Arg::Custom(FormatRaw(), FormatRaw(), "vault.PwSpec"),
        pwgen::FormatRoleSpecs(pwspec));
  }
  co_return nullptr;
}

std::string Client::FormatRaw() const {
  std::string out = "vault.PwSpec{";
  bool first = true;
  for (const auto& [k, v] : PwSpecRaw) {
    if (!first) out += ", ";
    first = false;
    out += base::gofmt::Format("%#v:%#v", k, v);
  }
  return out + "}";
}

// Decides by the shape of the path alone and answers false for what it does not recognise. A path
// holding one minion's own data must not match, since its answer would be given to other callers.
// `mount` comes without slashes at either end.
bool IsSharedVaultRead(std::string_view mount, std::string_view method, std::string_view path) {
  const bool get = method == "GET", list = method == "LIST";
  // A PKI engine's CA chain: pki_<realm>/cert/ca_chain.
  if (get && path.starts_with("pki_") && path.ends_with("/cert/ca_chain") &&
      path.find('/') + std::string_view("/cert/ca_chain").size() == path.size()) {
    // The suffix has 14 characters and must begin at the first slash, so the realm part holds
    // none: in pki_prod/cert/ca_chain the slash is at 8, and 8 + 14 = 22 is the whole length.
    // pki_a/b/cert/ca_chain gives 5 + 14 = 19 of 21 and is not accepted here.
    return true;
  }
  // The realm-wide monitoring key (not a minion's own one below it).
  constexpr std::string_view kRealmKeys = "shared_services/data/monitoring/";
  static_assert(kRealmKeys.starts_with(kMonitoringMount));
  if (get && path.starts_with(kRealmKeys)) {
    std::string_view realm = path.substr(kRealmKeys.size());
    // Accepts one non-empty segment: monitoring/prod is shared, monitoring/prod/web1 is not, nor
    // is the bare folder.
    return !realm.empty() && realm.find('/') == std::string_view::npos;
  }
  // The slash right after the mount keeps longer names out: with mount kv, kv/data/common/x goes
  // on, but kv2/data/common/x has a 2 at index 2 and stops. The size test comes first so that the
  // index stays in range.
  if (mount.empty() || !path.starts_with(mount) || path.size() <= mount.size() ||
      path[mount.size()] != '/') {
    return false;
  }
  std::string_view rest = path.substr(mount.size() + 1);
  // The realm listing; cluster secrets by role; tenant-group and tenant secrets, their
  // folders and their cluster overrides (all under common/).
  if (list && (rest == "metadata/minion" || rest == "metadata/minion/")) return true;
  if (list && (rest == "metadata/services" || rest == "metadata/services/")) return true;
  if (get && (rest.starts_with("data/services/") || rest.starts_with("data/common/"))) return true;
  if (list && rest.starts_with("metadata/common/")) return true;
  return false;
}

base::ErrTask Client::Setup() {
  auto log = Log();
  log->Debug("datasources.vault.Client.Setup: Initializing Vault handler.");
  if (errs::Error err = co_await vaultapp::Client::Setup()) {
    log->Err("datasources.vault.Client.Setup: Received error when setting up Vault client: %v",
             err);
    co_return err;
  }
  // Reached only after the embedded set-up succeeded; a failure above leaves engine unchanged. A
  // later call replaces the handle with one for the current MountPoint.
  engine.emplace(GetMountKvV2(MountPoint));
  // Installed once per handler: a later call finds HasSharedAnswers true and keeps the first
  // window and mount. Without a handler or sharedObjects nothing is installed.
  if (auto h = handler(); h && sharedObjects && !h->HasSharedAnswers()) {
    // IsSharedVaultRead looks for the slash after the mount itself, so /kv/ is cut down to kv.
    // Left as kv/, it would want a second slash at index 3, and kv/data/common/x would not match.
    std::string mount = MountPoint;
    while (!mount.empty() && mount.front() == '/') mount.erase(0, 1);
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    // Captures the text by value and not the client: the handler keeps this function after the
    // call, when the local is gone and the client may be too.
    h->SetSharedAnswers(sharedObjects, [mount](std::string_view method, std::string_view path) {
      return IsSharedVaultRead(mount, method, path);
    });
  }
  log->Info("datasources.vault.Client.Setup: Successfully set up Vault data source.");
  co_return nullptr;
}

}  // namespace pillarwell::datasources::vault

// ---- realms -------------------------------------------------------------------------------

namespace pillarwell::datasources::vault {
namespace {

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// GetRealmFromFqdn, getMinionList and GetPkiRealmRoles build on this, so a missing minion/ folder
// reaches them as success with an empty list, not as an error.
base::Task<errs::Result<std::vector<std::string>>> Client::GetRealms() {
  using Out = errs::Result<std::vector<std::string>>;
  auto log = Log();
  log->Debug("datasources.vault.Client.GetRealms: Fetching Vault realms.");
  vaultapp::ListResult r = co_await List(MountPoint, "/metadata/minion");
  // A KV mount without a minion/ folder yet (a fresh Vault) answers the listing with 404:
  // no folders, so no realms, like an empty folder.
  if (r.err == vaultapp::ErrNoPath) r = vaultapp::ListResult{};
  if (r.err) {
    log->Err("datasources.vault.Client.GetRealms: Received error when fetching realms: %v", r.err);
    co_return Out{{}, r.err};
  }
  log->Debug("datasources.vault.Client.GetRealms: Fetched realms from Vault:\n\t%v",
             Joined(r.folders, "\n\t"));
  co_return Out{std::move(r.folders), nullptr};
}

// Has three outcomes: the derived realm with found set, the fallback without it, or an error
// together with the derived realm. Look at the error before the realm, since a failed listing does
// not yield the fallback.
base::Task<vaultapp::RealmResult> Client::GetRealmFromFqdn(std::string id) {
  auto log = Log();
  log->Debug(
      "datasources.vault.Client.GetRealmFromFqdn: Parsing Vault realm from minion ID/FQDN '%v'.",
      id);
  vaultapp::RealmCandidate c = vaultapp::DeriveRealmCandidate(id, DomainSuffix);
  if (c.kind == vaultapp::RealmCandidate::Kind::kNoHostLabel) {
    log->Warning(
        "datasources.vault.Client.GetRealmFromFqdn: The FQDN '%v', when stripped and normalized, "
        "does not seem to have a host label. The Vault realm was set to the fallback '%v'.",
        id, FallbackRealm);
    co_return vaultapp::RealmResult{FallbackRealm, false, nullptr};
  }
  if (c.kind == vaultapp::RealmCandidate::Kind::kNoRealm) {
    log->Warning(
        "datasources.vault.Client.GetRealmFromFqdn: The FQDN '%v', when stripped and normalized, "
        "does not seem to have a realm. The Vault realm was set to the fallback '%v'.",
        id, FallbackRealm);
    co_return vaultapp::RealmResult{FallbackRealm, false, nullptr};
  }
  auto [realms, err] = co_await GetRealms();
  if (err) {
    log->Err(
        "datasources.vault.Client.GetRealmFromFqdn: Received error when parsing a Vault realm "
        "from FQDN '%v': %v",
        id, err);
    co_return vaultapp::RealmResult{c.realm, false, err};
  }
  // Exact, case-sensitive comparison: the derived realm must be spelled as the listing spells it.
  if (std::find(realms.begin(), realms.end(), c.realm) != realms.end()) {
    log->Info(
        "datasources.vault.Client.GetRealmFromFqdn: Found a matching realm ('%v') in Vault for "
        "FQDN '%v'.",
        c.realm, id);
    co_return vaultapp::RealmResult{c.realm, true, nullptr};
  }
  log->Warning(
      "datasources.vault.Client.GetRealmFromFqdn: No valid realm was found in Vault for FQDN "
      "'%v', so the fallback '%v' was used.",
      id, FallbackRealm);
  co_return vaultapp::RealmResult{FallbackRealm, false, nullptr};
}

// ---- minions --------------------------------------------------------------------------------

errs::Result<MinionPtr> Client::CopyRecord(const errs::Result<MinionPtr>& r) {
  // make_shared copies the Minion, so a caller that assigns to its record does not change the
  // object another caller holds. An absent record stays null, and the error goes along unchanged.
  return {r.value ? std::make_shared<Minion>(*r.value) : nullptr, r.err};
}

namespace {

// The lookup of a caller that leads a flight: `led` tells it that its own lookup ran.
base::Task<errs::Result<MinionPtr>> Lookup(std::shared_ptr<Client> self, std::string id,
                                           bool create, bool fill, std::shared_ptr<bool> led) {
  *led = true;
  Loader loader(std::move(self));
  if (create) co_return co_await loader.GetCreateMinion(std::move(id), fill);
  co_return co_await loader.GetMinion(std::move(id), fill);
}

}  // namespace

// `create` is not part of the flight key, so a creating and a plain caller can meet in one flight;
// the loop below settles what happens when that flight finds no secret.
base::Task<errs::Result<MinionPtr>> Client::Coalesced(std::string id, bool create, bool fill) {
  // Empty when no shared_ptr owns the client; the lookup then fails at once instead of running on
  // an object that could go away under it.
  std::shared_ptr<Client> self = weak_from_this().lock();
  if (!self) co_return errs::Result<MinionPtr>{nullptr, errs::ErrMissingMinion};
  // One lookup per minion ID at a time: a caller joins the one in flight. A caller that may
  // create the secret and finds that the lookup it joined found none leads the next one.
  for (;;) {
    // Stays false when this caller joins a flight, because only the body of its own Lookup sets
    // it. A fresh flag per round keeps an earlier round from counting.
    auto led = std::make_shared<bool>(false);
    // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
    errs::Result<MinionPtr> canceled{
        nullptr, errs::Error::Wrap(base::http::ErrCanceled,
                                   "waiting for the lookup of this minion in flight: canceled")};
    auto lookup = Lookup(self, id, create, fill, led);
    // A load-only lookup is keyed apart: its record has not been filled.
    std::string key = (fill ? "f" : "l") + id;
    auto r = co_await MinionFlights::Do(flights_, key, std::move(lookup), std::move(canceled));
    // Example: GetMinion leads for web1 and GetCreateMinion joins. The flight ends with
    // ErrNoVault, and the creating caller goes round again to lead with create set. Had it led
    // already, the error would be final, so the loop does not repeat its own failure.
    if (create && !*led && r.err == errs::ErrNoVault) continue;
    co_return r;
  }
}

base::Task<errs::Result<MinionPtr>> Client::GetMinion(std::string id) {
  auto r = co_await Coalesced(id, false);
  if (r.err) {
    Log()->Err(
        "datasources.vault.Client.GetMinion: Received error in Vault when fetching/creating "
        "minion entry for '%v': %v",
        id, r.err);
  }
  co_return r;
}

base::Task<errs::Result<MinionPtr>> Client::GetExistingMinion(std::string id) {
  auto r = co_await Coalesced(id, false, false);
  // ErrNoVault skips the log but still reaches the caller, who can then create the secret.
  if (r.err && r.err != errs::ErrNoVault) {
    Log()->Err(
        "datasources.vault.Client.GetMinion: Received error in Vault when fetching/creating "
        "minion entry for '%v': %v",
        id, r.err);
  }
  co_return r;
}

base::Task<errs::Result<MinionPtr>> Client::GetCreateMinion(std::string id) {
  co_return co_await Coalesced(id, true);
}

base::Task<errs::Result<MinionPtr>> Client::CreateMinion(std::string id) {
  // Shares its flights with GetExistingMinion, not with GetMinion and GetCreateMinion, because
  // fill is off.
  co_return co_await Coalesced(id, true, false);
}

base::Task<errs::Result<std::vector<std::string>>> Client::getMinionsInRealm(std::string realm) {
  using Out = errs::Result<std::vector<std::string>>;
  auto log = Log();
  log->Debug(
      "datasources.vault.Client.getMinionsInRealm: Performing realm minion search on Vault for "
      "'%v' at '%v'.",
      realm, base::gofmt::Format("/%v/metadata/minion/%v", MountPoint, realm));
  // ErrNoPath is not turned into an empty list here as it is in GetRealms, so a realm without a
  // folder ends the search that asked for it.
  vaultapp::ListResult r =
      co_await List(MountPoint, base::gofmt::Format("/metadata/minion/%v", realm));
  if (r.err) {
    log->Err(
        "datasources.vault.Client.getMinionsInRealm: Received error when listing minions in "
        "realm '%v' on mount '%v': %v",
        realm, MountPoint, r.err);
    co_return Out{{}, r.err};
  }
  log->Info(
      "datasources.vault.Client.getMinionsInRealm: Successfully retrieved %d minions from realm "
      "'%v' ('%v').",
      static_cast<int64_t>(r.secrets.size()), realm, MountPoint);
  co_return Out{std::move(r.secrets), nullptr};
}

base::Task<errs::Result<std::vector<std::string>>> Client::getMinionList() {
  using Out = errs::Result<std::vector<std::string>>;
  auto [realms, err] = co_await GetRealms();
  if (err) co_return Out{{}, err};
  std::vector<std::string> all;
  for (const auto& realm : realms) {
    auto [ids, ierr] = co_await getMinionsInRealm(realm);
    // Appended before the error test: on a failure the caller gets the IDs gathered so far
    // together with the error.
    all.insert(all.end(), ids.begin(), ids.end());
    if (ierr) co_return Out{std::move(all), ierr};
  }
  co_return Out{std::move(all), nullptr};
}

// Runs in three passes: compile the pattern, list and match the IDs, then fetch the records. A bad
// pattern therefore costs no listing, and a failed match costs no record lookup.
base::Task<errs::Result<std::vector<MinionPtr>>> Client::MinionsMatching(std::string pattern,
                                                                         bool regex) {
  using Out = errs::Result<std::vector<MinionPtr>>;
  auto log = Log();
  const char* op = regex ? "GetMinionsRegex" : "GetMinionsGlob";
  const char* kind = regex ? "regex" : "glob";
  log->Debug(base::gofmt::Format(
      "datasources.vault.Client.%s: Performing %s roster search in Vault.", op, kind));
  base::Glob glob;
  base::Regex re;
  errs::Error cerr;
  if (regex) {
    auto [compiled, err] = base::Regex::Compile(pattern);
    re = std::move(compiled);
    cerr = err;
  } else {
    auto [compiled, err] = base::Glob::Compile(pattern);
    glob = std::move(compiled);
    cerr = err;
  }
  if (cerr) {
    // Formatted twice: this pass fills in op and kind and turns %%v into %v, which the log call
    // then fills. Passing the pattern as an argument keeps percent signs in it from being read as
    // format verbs.
    log->Err(base::gofmt::Format("datasources.vault.Client.%s: Received error when compiling "
                                 "%s search pattern '%%v' for Vault: %%v",
                                 op, kind),
             pattern, cerr);
    co_return Out{{}, cerr};
  }
  auto [ids, lerr] = co_await getMinionList();
  if (lerr) {
    if (regex) {
      log->Err(
          "datasources.vault.Client.GetMinionsRegex: Received error when fetching list for regex "
          "search pattern ('%v') for Vault: %v",
          pattern, lerr);
    } else {
      log->Err(
          "datasources.vault.Client.GetMinionsGlob: Received error when fetching getMinionList "
          "for glob search pattern ('%v') for Vault: %v",
          pattern, lerr);
    }
    co_return Out{{}, lerr};
  }
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    errs::Error merr;
    bool hit = regex ? re.Search(id, &merr) : glob.Match(id);
    if (merr) {
      log->Err(base::gofmt::Format("datasources.vault.Client.%s: Received error when matching "
                                   "%s search pattern '%%v' against '%%v': %%v",
                                   op, kind),
               pattern, id, merr);
      co_return Out{{}, merr};
    }
    if (hit) {
      log->Debug(base::gofmt::Format("datasources.vault.Client.%s: Vault secret name '%%v' "
                                     "matched specified %s pattern '%%v'.",
                                     op, kind),
                 id, pattern);
      kept.push_back(id);
    } else {
      log->Debug(base::gofmt::Format("datasources.vault.Client.%s: Vault secret name '%%v' does "
                                     "not match specified %s pattern '%%v'; skipping.",
                                     op, kind),
                 id, pattern);
    }
  }
  // Sized up front, so records keep the order of the matches. If the third of five lookups fails,
  // the caller gets two records, three null pointers and the error, and must check the error
  // before using an entry.
  std::vector<MinionPtr> out(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    auto [m, err] = co_await GetMinion(kept[i]);
    if (err) {
      log->Err(base::gofmt::Format("datasources.vault.Client.%s: Received error when populating "
                                   "a Vault minion for '%%v': %%v",
                                   op),
               kept[i], err);
      co_return Out{std::move(out), err};
    }
    out[i] = std::move(m);
  }
  if (regex) {
    log->Info(
        "datasources.vault.Client.GetMinionsRegex: Retrieved %d Minions from Vault from a regex "
        "search '%v'.",
        static_cast<int64_t>(out.size()), pattern);
  } else {
    log->Info(
        "datasources.vault.Client.GetMinionsGlob: Retrieved %d Minions from Vault from a glob "
        "search '%v'.",
        static_cast<int64_t>(out.size()), pattern);
  }
  co_return Out{std::move(out), nullptr};
}

base::Task<errs::Result<std::vector<MinionPtr>>> Client::GetMinionsGlob(std::string pattern) {
  co_return co_await MinionsMatching(std::move(pattern), false);
}

base::Task<errs::Result<std::vector<MinionPtr>>> Client::GetMinionsRegex(std::string pattern) {
  co_return co_await MinionsMatching(std::move(pattern), true);
}

base::Task<errs::Result<PkiRealmRoles>> Client::GetPkiRealmRoles(
    std::optional<std::vector<std::string>> realms) {
  using Out = errs::Result<PkiRealmRoles>;
  auto log = Log();
  log->Debug("datasources.vault.Client.GetPkiRealmRoles: Fetching Vault PKI roles for realms: %#v",
             realms ? base::gofmt::Arg(*realms) : base::gofmt::Nil("[]string"));
  // An empty list means the same as none: all realms. Only this branch can make the call fail;
  // with realms named, a listing error merely warns.
  if (!realms || realms->empty()) {
    auto [all, err] = co_await GetRealms();
    if (err) {
      log->Err(
          "datasources.vault.Client.GetPkiRealmRoles: Received error fetching Vault realms: %v",
          err);
      co_return Out{{}, err};
    }
    realms = std::move(all);
  }
  PkiRealmRoles out;
  for (const auto& realm : *realms) {
    // The entry is made before the listing, so a realm that fails below still appears in the
    // result. References into a std::map stay valid while other entries are added.
    auto& entry = out[realm];
    vaultapp::ListResult r = co_await List("pki_" + base::ToLower(realm), "roles");
    if (r.err) {
      log->Warning(
          "datasources.vault.Client.GetPkiRealmRoles: Received error fetching Vault PKI roles for "
          "realm %s: %v",
          realm, r.err);
      continue;
    }
    entry = std::move(r.secrets);
  }
  log->Debug("datasources.vault.Client.GetPkiRealmRoles: Fetched Vault PKI roles: %#v",
             base::gofmt::StringMap(out));
  co_return Out{std::move(out), nullptr};
}

// Tries the spare keys first, then makes a key on the key threads while this coroutine is
// suspended. An injected generator bypasses the pool on both counts: it takes no spare and does
// not hold the pool back.
base::Task<errs::Result<base::crypto::PKeyPtr>> Client::NewKey(int bits) {
  using Out = errs::Result<base::crypto::PKeyPtr>;
  KeyGenerator gen = KeyGen;
  // Only a request for kMinionKeyBits may take a spare; another size goes straight to the threads.
  if (!gen && bits == kMinionKeyBits) {
    // A key made ahead of time, when there is one.
    if (auto key = KeyPool::Global().Take()) co_return Out{std::move(key), nullptr};
  }
  // On the key threads, never ahead of the short steps of the worker pool. The worker
  // touches only this suspended frame. While it runs the spare-key pool starts no key of
  // its own, so a burst of new minions has the cores.
  struct Held {
    bool on;
    // Runs when the frame ends, after an error result or an exception as well, so that Hold is
    // matched by a Release.
    ~Held() {
      if (on) KeyPool::Global().Release();
    }
  } held{!gen};
  if (held.on) KeyPool::Global().Hold();
  co_return co_await base::OffloadTo(base::KeyThreads(),
                                     [&] { return gen ? gen(bits) : GenerateRsaKey(bits); });
}

}  // namespace pillarwell::datasources::vault
