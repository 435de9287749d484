// The record itself: copies, working maps, loading, write-back with check-and-set, merging,
// finding and creating a minion's secret, and the JSON form.
#include "datasources/vault/minion.hpp"

#include <ctime>
#include <mutex>
#include <set>

#include "base/gofmt.hpp"
#include "base/regex.hpp"
#include "datasources/vault/client.hpp"
#include "datasources/vault/loader.hpp"
#include "errs/result.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/realm.hpp"

namespace pillarwell::datasources::vault {
namespace {

using base::gofmt::Errorf;
using nlohmann::json;
using Found = errs::Result<MinionPtr>;

json ToObject(const ValueMap& m) {
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The data map of a secret as a ValueMap (a non-object data map is empty).
ValueMap FromObject(const json& o) {
  ValueMap m;
  if (!o.is_object()) return m;
  for (auto it = o.begin(); it != o.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Keys of a map joined by ", " (for debug lines: keys only, never values).
std::string KeyList(const ValueMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

}  // namespace

// ---- copies -----------------------------------------------------------------------------

Minion::Minion(const Minion& o)
    : ID(o.ID),
      RootPassword(o.RootPassword),
      MonPassword(o.MonPassword),
      MonRealmPassword(o.MonRealmPassword),
      MonRealm(o.MonRealm),
      SaltKeys(o.SaltKeys),
      Cert(o.Cert),
      TenantGroupValues(o.TenantGroupValues),
      TenantValues(o.TenantValues),
      ClusterValues(o.ClusterValues),
      RoleValues(o.RoleValues),
      MergedValues(o.MergedValues),
      OtherValues(o.OtherValues),
      SharedValues(o.SharedValues),
      secret(o.secret),
      mount(o.mount),
      realm(o.realm),
      secretPath(o.secretPath),
      roles(o.roles),
      tenant(o.tenant),
      tenantGroup(o.tenantGroup),
      populated(o.populated),
      version(o.version),
      known(o.known) {
  lockedClusterValues = o.lockGetClusters();
  lockedRoleValues = o.lockGetRoles();
  lockedOtherValues = o.lockGetOther();
  lockedSharedValues = o.lockGetShared();
  std::shared_lock lock(o.changeLock);
  changed = o.changed;
  changeBase = o.changeBase;
}

// ---- working maps -----------------------------------------------------------------------

void Minion::lockSetOther(ValueMap m) {
  std::unique_lock lock(otherValLock);
  lockedOtherValues = std::move(m);
}

std::optional<ValueMap> Minion::lockGetOther() const {
  std::shared_lock lock(otherValLock);
  return lockedOtherValues;
}

std::optional<std::string> Minion::StoredRootPassword() const {
  if (RootPassword) return RootPassword;
  auto [stored, present] = lockGetOtherVal(kRootPasswordKey);
  if (present && stored.is_string()) return stored.get<std::string>();
  return std::nullopt;
}

std::pair<json, bool> Minion::lockGetOtherVal(const std::string& key) const {
  std::shared_lock lock(otherValLock);
  if (!lockedOtherValues) return {json(), false};
  auto it = lockedOtherValues->find(key);
  if (it == lockedOtherValues->end()) return {json(), false};
  return {it->second, true};
}

void Minion::lockDelOther(const std::string& key) {
  std::unique_lock lock(otherValLock);
  if (lockedOtherValues) lockedOtherValues->erase(key);
}

std::pair<json, bool> Minion::lockTakeOther(const std::string& key) {
  std::unique_lock lock(otherValLock);
  if (!lockedOtherValues) return {json(), false};
  auto it = lockedOtherValues->find(key);
  if (it == lockedOtherValues->end()) return {json(), false};
  json v = std::move(it->second);
  lockedOtherValues->erase(it);
  return {std::move(v), true};
}

void Minion::lockAddChange(const std::string& key, json value, std::optional<json> replaces) {
  std::unique_lock lock(changeLock);
  if (!changed) changed.emplace();
  (*changed)[key] = std::move(value);
  if (replaces) {
    changeBase[key] = std::move(*replaces);
  } else {
    changeBase.erase(key);
  }
}

void Minion::lockAddChanges(ValueMap m) {
  std::unique_lock lock(changeLock);
  if (!changed) {
    changed = std::move(m);
    return;
  }
  for (auto& [k, v] : m) (*changed)[k] = std::move(v);
}

std::pair<ValueMap, bool> Minion::lockGetChanges() const {
  std::shared_lock lock(changeLock);
  if (!changed || changed->empty()) return {ValueMap{}, true};
  return {*changed, false};
}

std::pair<ValueMap, ValueMap> Minion::lockTakeChanges() {
  std::unique_lock lock(changeLock);
  ValueMap changes;
  if (changed) changes = std::move(*changed);
  changed.reset();
  ValueMap bases = std::move(changeBase);
  changeBase.clear();
  return {std::move(changes), std::move(bases)};
}

void Minion::lockRestoreChanges(ValueMap left, const ValueMap& bases) {
  std::unique_lock lock(changeLock);
  if (!changed) changed.emplace();
  for (auto& [k, v] : left) {
    if (!changed->emplace(k, std::move(v)).second) continue;
    if (auto b = bases.find(k); b != bases.end()) changeBase.emplace(k, b->second);
  }
}

void Minion::lockClearChanges() {
  std::unique_lock lock(changeLock);
  changed.reset();
  changeBase.clear();
}

bool Minion::IsChanged() const { return !lockGetChanges().second; }

void Minion::lockAddCluster(const std::string& role, ValueMap data) {
  std::unique_lock lock(clusterValLock);
  if (!lockedClusterValues) lockedClusterValues.emplace();
  (*lockedClusterValues)[role] = std::move(data);
}

std::optional<RoleValueMap> Minion::lockGetClusters() const {
  std::shared_lock lock(clusterValLock);
  return lockedClusterValues;
}

void Minion::lockAddRoleVal(const std::string& role, const std::string& key, json value) {
  std::unique_lock lock(roleValLock);
  if (!lockedRoleValues) lockedRoleValues.emplace();
  (*lockedRoleValues)[role][key] = std::move(value);
}

std::optional<RoleValueMap> Minion::lockGetRoles() const {
  std::shared_lock lock(roleValLock);
  return lockedRoleValues;
}

bool Minion::lockMoveOtherValToRole(const std::string& key, const std::string& role,
                                    std::optional<std::string> key_name) {
  // The check and the removal happen under one hold of the other-values lock, which is
  // released before the role-values lock is taken.
  auto [value, present] = lockTakeOther(key);
  if (!present) return false;
  lockAddRoleVal(role, key_name.value_or(key), std::move(value));
  return true;
}

std::optional<SharedValueMap> Minion::lockGetShared() const {
  std::shared_lock lock(sharedValLock);
  return lockedSharedValues;
}

// ---- the loader ---------------------------------------------------------------------------

Loader::Loader(std::shared_ptr<Client> client) : client_(std::move(client)) {}

vaultapp::KvV2* Loader::kv() {
  // The client's handle once it is set up (records are of the client's mount).
  if (!kv_ && client_->engine) kv_ = *client_->engine;
  if (!kv_) kv_.emplace(client_->GetMountKvV2(client_->MountPoint));
  return &*kv_;
}

// ---- loading and write-back --------------------------------------------------------------

base::ErrTask Loader::get(Minion* rec) {
  if (rec->populated) co_return nullptr;
  if (!client_) co_return errs::ErrMissingMinion;
  if (!rec->secret) {
    // A record not found by this loader: its realm must be one Vault has.
    auto [realms, err] = co_await client_->GetRealms();
    if (err) co_return err;
    if (std::find(realms.begin(), realms.end(), rec->realm) == realms.end()) {
      co_return errs::ErrInvalidRealm;
    }
    auto [s, rerr] = co_await kv()->Get(rec->secretPath);
    if (rerr) co_return rerr;
    rec->secret = std::move(s);
  }
  rec->lockSetOther(FromObject(rec->secret->Data));
  if (rec->secret->VersionMetadata) rec->version = rec->secret->VersionMetadata->Version;
  rec->known = rec->secret->Data.is_object() ? rec->secret->Data : json::object();
  rec->populated = true;
  co_return nullptr;
}

base::ErrTask Loader::Load(Minion* rec) {
  if (TrimSpace(rec->ID).empty() || !client_) co_return errs::ErrMissingMinion;
  co_return co_await get(rec);
}

base::ErrTask Loader::SanityCheck(Minion* rec) {
  if (TrimSpace(rec->ID).empty() || !client_) co_return errs::ErrMissingMinion;
  if (errs::Error err = co_await get(rec)) co_return err;
  std::vector<base::ErrTask> fillers;
  fillers.push_back(fillSaltKeys(rec));
  fillers.push_back(fillRootPassword(rec));
  fillers.push_back(fillMonPassword(rec));
  fillers.push_back(fillMonRealmPassword(rec));
  fillers.push_back(fillCert(rec));
  if (errs::Error err = co_await base::FanOut(std::move(fillers))) co_return err;
  co_return co_await update(rec);
}

void Minion::publish() {
  ClusterValues = lockGetClusters();
  RoleValues = lockGetRoles();
  OtherValues = lockGetOther();
  SharedValues = lockGetShared();
}

void Minion::mergePillars() {
  RoleValueMap merged;
  if (ClusterValues) {
    for (const auto& [role, values] : *ClusterValues) {
      for (const auto& [k, v] : values) merged[role][k] = v;
    }
  }
  if (RoleValues) {
    for (const auto& [role, values] : *RoleValues) {
      for (const auto& [k, v] : values) merged[role][k] = v;
    }
  }
  if (OtherValues) {
    for (const auto& [k, v] : *OtherValues) {
      for (auto& [role, values] : merged) {
        auto it = values.find(k);
        if (it != values.end()) it->second = v;
      }
    }
  }
  MergedValues = std::move(merged);
}

base::ErrTask Loader::update(Minion* rec) {
  auto& log = *client_->Log();
  rec->publish();
  rec->mergePillars();
  // Take the pending changes out in one step: a change recorded meanwhile stays pending and
  // goes with a later update.
  auto [changes, bases] = rec->lockTakeChanges();
  if (changes.empty()) co_return nullptr;
  std::string keys;
  for (int attempt = 0; attempt <= kMaxCasRetries; ++attempt) {
    // Keys the secret holds with another value than the one this record based its change on
    // (another writer stored them meanwhile): the stored value is what the minion has.
    ValueMap stored;
    for (auto it = changes.begin(); it != changes.end();) {
      auto sit = rec->known.find(it->first);
      auto bit = bases.find(it->first);
      const bool theirs = sit != rec->known.end() && (bit == bases.end() || *sit != bit->second);
      if (theirs) {
        if (*sit != it->second) stored[it->first] = *sit;
        it = changes.erase(it);
      } else {
        ++it;
      }
    }
    if (!stored.empty()) {
      log.Info(
          "datasources.vault.Minion.update: '%v' (version %d) already holds keys '%v'; taking "
          "the stored values.",
          rec->secretPath, rec->version, KeyList(stored));
      if (errs::Error aerr = co_await adopt(rec, stored, rec->known)) {
        rec->lockRestoreChanges(std::move(changes), bases);
        co_return aerr;
      }
      rec->publish();
      rec->mergePillars();
    }
    if (changes.empty()) co_return nullptr;
    keys = KeyList(changes);
    auto [written, err] = co_await kv()->Patch(rec->secretPath, ToObject(changes), rec->version);
    if (!err) {
      rec->version = written.VersionMetadata ? written.VersionMetadata->Version : rec->version + 1;
      for (const auto& [k, v] : changes) rec->known[k] = v;
      log.Debug("datasources.vault.Minion.update: Wrote keys '%v' to '%v' (version %d).", keys,
                rec->secretPath, rec->version);
      co_return nullptr;
    }
    if (!vaultapp::IsCasMismatch(err)) {
      log.Err("datasources.vault.Minion.update: Received error when writing keys '%v' to '%v': %v",
              keys, rec->secretPath, err);
      rec->lockRestoreChanges(std::move(changes), bases);
      co_return err;
    }
    // Another writer came first: read what it stored, then look again.
    auto [current, rerr] = co_await kv()->Get(rec->secretPath);
    if (rerr) {
      log.Err("datasources.vault.Minion.update: Received error when re-reading '%v': %v",
              rec->secretPath, rerr);
      rec->lockRestoreChanges(std::move(changes), bases);
      co_return rerr;
    }
    rec->version = current.VersionMetadata ? current.VersionMetadata->Version : rec->version;
    rec->known = current.Data.is_object() ? current.Data : json::object();
    log.Info("datasources.vault.Minion.update: '%v' changed meanwhile (now version %d).",
             rec->secretPath, rec->version);
  }
  rec->lockRestoreChanges(std::move(changes), bases);
  co_return Errorf("giving up writing keys '%v' to '%v' after %d conflicting writes", keys,
                   rec->secretPath, kMaxCasRetries + 1);
}

// ---- finding and creating ----------------------------------------------------------------

bool noPathErr(const errs::Error& err) {
  if (!err) return false;
  static const base::Regex re =
      base::Regex::Compile(R"((no\s+secret\s+found\s+at|secret\s+not\s+found:))").value;
  return re.Search(err.Message());
}

std::string CreationStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + " +0000 UTC";
}

namespace {

struct RealmSlot {
  vaultapp::RealmResult realm;
};
struct ReadSlot {
  std::string path;
  vaultapp::KVSecret secret;
  errs::Error err;
  bool done = false;
};

base::ErrTask DeriveRealm(std::shared_ptr<Client> client, std::string id,
                          std::shared_ptr<RealmSlot> out) {
  out->realm = co_await client->GetRealmFromFqdn(id);
  co_return nullptr;
}

base::ErrTask ReadSecret(vaultapp::KvV2 engine, std::shared_ptr<ReadSlot> out) {
  auto [s, err] = co_await engine.Get(out->path);
  out->secret = std::move(s);
  out->err = err;
  out->done = true;
  co_return nullptr;
}

}  // namespace

base::Task<Found> Loader::GetMinion(std::string id, bool fill) {
  if (!client_) co_return Found{nullptr, errs::ErrMissingMinion};
  if (!client_->engine) co_return Found{nullptr, vaultapp::ErrNotSetup};
  // The realm list only confirms a realm the ID names: the secret at the candidate realm is
  // read beside the listing and used when the listing confirms it.
  auto realm = std::make_shared<RealmSlot>();
  auto read = std::make_shared<ReadSlot>();
  vaultapp::RealmCandidate cand = vaultapp::DeriveRealmCandidate(id, client_->DomainSuffix);
  std::vector<base::ErrTask> first;
  first.push_back(DeriveRealm(client_, id, realm));
  if (cand.kind == vaultapp::RealmCandidate::Kind::kCandidate) {
    read->path = base::gofmt::Format("minion/%v/%v", cand.realm, id);
    first.push_back(ReadSecret(*kv(), read));
  }
  co_await base::FanOut(std::move(first));
  vaultapp::RealmResult rr = realm->realm;
  // A secret found in the realm the ID names beats the listing: a lagging standby or a proxy
  // can list the realms without it, and the fallback realm must then not get a second record
  // of a known host.
  if (read->done && !read->err && (rr.err || rr.realm != cand.realm)) {
    client_->Log()->Warning(
        "datasources.vault.GetMinion: The realm listing does not confirm realm '%v', but the "
        "secret of minion '%v' exists at '%v'; serving it.",
        cand.realm, id, read->path);
    rr = vaultapp::RealmResult{cand.realm, true, nullptr};
  }
  if (rr.err) co_return Found{nullptr, rr.err};
  std::string path = base::gofmt::Format("minion/%v/%v", rr.realm, id);
  if (!read->done || read->path != path) {
    read->path = path;
    co_await ReadSecret(*kv(), read);
  }
  if (read->err) co_return Found{nullptr, noPathErr(read->err) ? errs::ErrNoVault : read->err};
  auto m = std::make_shared<Minion>();
  m->ID = id;
  m->secret = std::move(read->secret);
  m->mount = client_->MountPoint;
  m->realm = rr.realm;
  m->secretPath = path;
  errs::Error serr;
  if (fill) {
    serr = co_await SanityCheck(m.get());
  } else {
    serr = co_await Load(m.get());
  }
  co_return Found{m, serr};
}

base::Task<Found> Loader::CreateMinion(std::string id, bool fill) {
  if (!client_) co_return Found{nullptr, errs::ErrMissingMinion};
  json data = json::object();
  data[kCreatedKey] = CreationStamp(std::chrono::system_clock::now());
  auto rr = co_await client_->GetRealmFromFqdn(id);
  if (rr.err) co_return Found{nullptr, noPathErr(rr.err) ? errs::ErrNoVault : rr.err};
  if (!client_->engine) co_return Found{nullptr, vaultapp::ErrNotSetup};
  std::string path = base::gofmt::Format("minion/%v/%v", rr.realm, id);
  // Never create in another realm while the realm the ID names holds the minion's secret.
  vaultapp::RealmCandidate cand = vaultapp::DeriveRealmCandidate(id, client_->DomainSuffix);
  if (cand.kind == vaultapp::RealmCandidate::Kind::kCandidate && cand.realm != rr.realm) {
    std::string named = base::gofmt::Format("minion/%v/%v", cand.realm, id);
    auto [found, ferr] = co_await kv()->Get(named);
    if (ferr && !noPathErr(ferr)) co_return Found{nullptr, ferr};
    if (!ferr) co_return co_await GetMinion(id, fill);
  }
  auto [existing, rerr] = co_await kv()->Get(path);
  if (rerr && !noPathErr(rerr)) co_return Found{nullptr, rerr};
  if (rerr) {
    // cas 0: only when no version exists, so a secret created meanwhile (by another request
    // or another process) is never replaced.
    auto [written, werr] = co_await kv()->Put(path, std::move(data), 0);
    if (werr && !vaultapp::IsCasMismatch(werr)) co_return Found{nullptr, werr};
    if (!werr) {
      client_->Log()->Info(
          "datasources.vault.CreateMinion: Created the Vault secret of minion '%v' at '%v'.", id,
          path);
    }
  }
  co_return co_await GetMinion(id, fill);
}

base::Task<Found> Loader::GetCreateMinion(std::string id, bool fill) {
  auto [m, err] = co_await GetMinion(id, fill);
  if (err == errs::ErrNoVault || (!m && !err)) co_return co_await CreateMinion(id, fill);
  co_return Found{m, err};
}

// ---- JSON ---------------------------------------------------------------------------------

namespace {

void WriteOptText(base::gojson::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

void WriteValues(base::gojson::Writer& w, const std::optional<ValueMap>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) {
    w.Key(k);
    w.Value(v);
  }
  w.EndObject();
}

void WriteRoleValues(base::gojson::Writer& w, const std::optional<RoleValueMap>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [role, values] : *m) {
    w.Key(role);
    WriteValues(w, values);
  }
  w.EndObject();
}

errs::Error ReadValues(const json& j, const char* key, std::optional<ValueMap>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Errorf("vault.Minion: %q is not an object", std::string(key));
  out = FromObject(*it);
  return nullptr;
}

errs::Error ReadRoleValues(const json& j, const char* key, std::optional<RoleValueMap>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Errorf("vault.Minion: %q is not an object", std::string(key));
  RoleValueMap m;
  for (auto r = it->begin(); r != it->end(); ++r) {
    if (!r->is_object() && !r->is_null()) {
      return Errorf("vault.Minion: %q of role %q is not an object", std::string(key), r.key());
    }
    m[r.key()] = FromObject(*r);
  }
  out = std::move(m);
  return nullptr;
}

errs::Error ReadOptText(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return Errorf("vault.Minion: %q is not text", std::string(key));
  out = it->get<std::string>();
  return nullptr;
}

}  // namespace

void WriteJson(base::gojson::Writer& w, const Minion& m) {
  w.BeginObject();
  w.Key("mid").String(m.ID);
  w.Key("root_password");
  WriteOptText(w, m.RootPassword);
  w.Key("mon_password");
  WriteOptText(w, m.MonPassword);
  w.Key("mon_realm_password");
  WriteOptText(w, m.MonRealmPassword);
  w.Key("mon_realm");
  WriteOptText(w, m.MonRealm);
  w.Key("minion_key");
  if (m.SaltKeys) {
    WriteJson(w, *m.SaltKeys);
  } else {
    w.Null();
  }
  w.Key("cert");
  if (m.Cert) {
    WriteJson(w, *m.Cert);
  } else {
    w.Null();
  }
  w.Key("tenant_grp_pillars");
  WriteValues(w, m.TenantGroupValues);
  w.Key("tenant_pillars");
  WriteValues(w, m.TenantValues);
  w.Key("cluster_pillars");
  WriteRoleValues(w, m.ClusterValues);
  w.Key("role_pillars");
  WriteRoleValues(w, m.RoleValues);
  w.Key("merged_pillars");
  WriteRoleValues(w, m.MergedValues);
  w.Key("other_values");
  WriteValues(w, m.OtherValues);
  w.Key("shared_pillars");
  if (!m.SharedValues) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [role, shared] : *m.SharedValues) {
      w.Key(role);
      WriteRoleValues(w, shared);
    }
    w.EndObject();
  }
  w.EndObject();
}

std::string ToJson(const Minion& m) {
  base::gojson::Writer w;
  WriteJson(w, m);
  return w.Take();
}

errs::Error FromJson(const json& j, Minion& out) {
  if (!j.is_object()) return errs::Error::New("vault.Minion: not an object");
  Minion m;
  auto mid = j.find("mid");
  if (mid != j.end() && !mid->is_null()) {
    if (!mid->is_string()) return errs::Error::New("vault.Minion: \"mid\" is not text");
    m.ID = mid->get<std::string>();
  }
  if (auto e = ReadOptText(j, "root_password", m.RootPassword)) return e;
  if (auto e = ReadOptText(j, "mon_password", m.MonPassword)) return e;
  if (auto e = ReadOptText(j, "mon_realm_password", m.MonRealmPassword)) return e;
  if (auto e = ReadOptText(j, "mon_realm", m.MonRealm)) return e;
  if (auto it = j.find("minion_key"); it != j.end() && !it->is_null()) {
    SaltKeypair kp;
    if (auto e = FromJson(*it, kp)) return e;
    m.SaltKeys = std::move(kp);
  }
  if (auto it = j.find("cert"); it != j.end() && !it->is_null()) {
    ::pillarwell::datasources::vault::Cert c;
    if (auto e = FromJson(*it, c)) return e;
    m.Cert = std::move(c);
  }
  if (auto e = ReadValues(j, "tenant_grp_pillars", m.TenantGroupValues)) return e;
  if (auto e = ReadValues(j, "tenant_pillars", m.TenantValues)) return e;
  if (auto e = ReadRoleValues(j, "cluster_pillars", m.ClusterValues)) return e;
  if (auto e = ReadRoleValues(j, "role_pillars", m.RoleValues)) return e;
  if (auto e = ReadRoleValues(j, "merged_pillars", m.MergedValues)) return e;
  if (auto e = ReadValues(j, "other_values", m.OtherValues)) return e;
  if (auto it = j.find("shared_pillars"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return errs::Error::New("vault.Minion: \"shared_pillars\" is not an object");
    SharedValueMap sm;
    for (auto r = it->begin(); r != it->end(); ++r) {
      std::optional<RoleValueMap> inner;
      json wrapper = json::object();
      wrapper["v"] = *r;
      if (auto e = ReadRoleValues(wrapper, "v", inner)) return e;
      sm[r.key()] = inner.value_or(RoleValueMap{});
    }
    m.SharedValues = std::move(sm);
  }
  out.ID = std::move(m.ID);
  out.RootPassword = std::move(m.RootPassword);
  out.MonPassword = std::move(m.MonPassword);
  out.MonRealmPassword = std::move(m.MonRealmPassword);
  out.MonRealm = std::move(m.MonRealm);
  out.SaltKeys = std::move(m.SaltKeys);
  out.Cert = std::move(m.Cert);
  out.TenantGroupValues = std::move(m.TenantGroupValues);
  out.TenantValues = std::move(m.TenantValues);
  out.ClusterValues = std::move(m.ClusterValues);
  out.RoleValues = std::move(m.RoleValues);
  out.MergedValues = std::move(m.MergedValues);
  out.OtherValues = std::move(m.OtherValues);
  out.SharedValues = std::move(m.SharedValues);
  return nullptr;
}

}  // namespace pillarwell::datasources::vault
