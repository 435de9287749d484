// Role, cluster, tenant and shared secrets of a minion's record.
#include <set>

#include "base/gofmt.hpp"
#include "datasources/vault/client.hpp"
#include "datasources/vault/loader.hpp"
#include "datasources/vault/minion.hpp"
#include "errs/result.hpp"
#include "metrics/metrics.hpp"
#include "multierr/multi_error.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/handler.hpp"
#include "vaultapp/response_error.hpp"

namespace pillarwell::datasources::vault {
namespace {

using nlohmann::json;

// A value that is not an object, JSON null included, gives an empty map. clusterRead still passes
// that on as a found secret, so in getClusterSecret it wins over less specific ones.
ValueMap FromObject(const json& o) {
  ValueMap m;
  if (!o.is_object()) return m;
  for (auto it = o.begin(); it != o.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Runs the role-password tasks and keeps their joined error apart.
base::ErrTask PasswordsStage(base::ErrTask all, std::shared_ptr<errs::Error> out) {
  *out = co_await std::move(all);
  // Success is reported whatever the tasks gave, so the fan-out of the stages sees no error from
  // this one; ApplyRoles looks into `out` for it.
  co_return nullptr;
}

}  // namespace

// An empty argument leaves its field as it was: ("", "b") changes only the tenant, and neither
// field can be cleared here.
void Minion::ApplyTenant(std::string tenant_group, std::string tenant_name) {
  if (!tenant_group.empty()) tenantGroup = std::move(tenant_group);
  if (!tenant_name.empty()) tenant = std::move(tenant_name);
}

// No list at all means the roles stay as they are and nothing is read or written. A list that is
// present but empty does replace the roles: the stages then have nothing to do and the record is
// still written back.
base::ErrTask Loader::ApplyRoles(Minion* rec, std::optional<std::vector<std::string>> role_list) {
  if (!role_list) co_return nullptr;
  // Must come before the stages are built, since getCluster and getShared take the roles from
  // `rec`, not from the argument.
  rec->roles = std::move(*role_list);
  std::vector<base::ErrTask> tasks;
  for (const auto& role : rec->roles) {
    auto it = client_->pwspec.find(role);
    // A role without a password spec gets no passwords here, but its cluster and shared secrets
    // are still looked up.
    if (it == client_->pwspec.end()) continue;
    for (const auto& [key, opts] : it->second) tasks.push_back(rolePassword(rec, role, key));
  }
  // Role passwords, cluster secrets and shared secrets fill maps of their own and read
  // nothing the others write: all at once, then one write-back.
  auto passwords = std::make_shared<errs::Error>();
  std::vector<base::ErrTask> stages;
  stages.push_back(PasswordsStage(base::FanOut(std::move(tasks)), passwords));
  stages.push_back(getCluster(rec));
  stages.push_back(getShared(rec));
  // `passwords` is filled in by a stage, so it may be read only after this wait.
  errs::Error err = co_await base::FanOut(std::move(stages));
  // The role passwords' errors come first, as one error of their own.
  if (*passwords) co_return *passwords;
  // One failing stage is that stage's error, not one nested a level deeper.
  if (const auto* m = errs::As<multierr::MultiError>(err); m && m->Count() == 1) {
    co_return m->Errors().front();
  }
  // A failed stage skips the write-back, but values that other tasks have already added stay in
  // `rec`.
  if (err) co_return err;
  co_return co_await update(rec);
}

// Role and key are taken by value so that each coroutine frame owns its copies while the tasks
// wait to run.
base::ErrTask Loader::rolePassword(Minion* rec, std::string role, std::string key) {
  // When this returns true the task ends here: no password is generated and no change is recorded
  // by this method.
  if (rec->lockMoveOtherValToRole(key, role)) co_return nullptr;
  // at() finds both names because ApplyRoles took them from this same map; a role or key from
  // elsewhere would throw.
  const pwgen::GenOpts& opts = client_->pwspec.at(role).at(key);
  auto [pw, err] = opts.GenerateOnce();
  if (err) co_return err;
  metrics::CountSecret(metrics::Secret::RolePassword);
  rec->lockAddRoleVal(role, key, pw);
  // The password is moved only in this last use; with the two calls swapped, the role value would
  // be stored from a moved-from string.
  rec->lockAddChange(key, std::move(pw));
  co_return nullptr;
}

// Looks up all roles at once. The lookups share the folder listings kept in `rec`, so many roles
// in one folder need one listing between them.
base::ErrTask Loader::getCluster(Minion* rec) {
  if (rec->roles.empty()) co_return nullptr;
  std::vector<base::ErrTask> tasks;
  tasks.reserve(rec->roles.size());
  for (const auto& role : rec->roles) tasks.push_back(clusterOf(rec, role));
  co_return co_await base::FanOut(std::move(tasks));
}

base::ErrTask Loader::clusterOf(Minion* rec, std::string role) {
  auto [data, err] = co_await getClusterSecret(rec, role, true, true, true);
  if (err) co_return err;
  // A role with no secret at any level gets no entry and causes no error.
  if (data) rec->lockAddCluster(role, std::move(*data));
  co_return nullptr;
}

// Reads one secret with three outcomes: a map when it is there, nullopt without an error when it
// is missing or deleted, and an error for everything else.
base::Task<errs::Result<std::optional<ValueMap>>> Loader::clusterRead(std::string path,
                                                                      std::string what) {
  using Out = errs::Result<std::optional<ValueMap>>;
  auto& log = *client_->Log();
  // The text is formatted twice: the first pass puts in `what` and turns "%%s" into "%s", which
  // Debug then fills with the path. "default cluster secret" thus gives "Checking default cluster
  // secret '%s'." as the format for Debug.
  log.Debug(base::gofmt::Format("datasources.Minion.getClusterSecret: Checking %s '%%s'.", what),
            path);
  auto [s, err] = co_await kv()->Get(path);
  // Cluster secrets are only read: a missing one, or one whose latest version was deleted,
  // is simply not there.
  if (err && (noPathErr(err) || errs::Is(err, vaultapp::ErrSecretDeleted))) {
    co_return Out{std::nullopt, nullptr};
  }
  if (err) co_return Out{std::nullopt, err};
  log.Debug(base::gofmt::Format("datasources.Minion.getClusterSecret: Found %s '%%s'.", what),
            path);
  co_return Out{FromObject(s.Data), nullptr};
}

// The state of one folder listing, shared by the tasks that need that folder. The first task fills
// it in and sets `done`; the others wait for `done` and then read `names` and `err`.
struct FolderListing {
  explicit FolderListing(base::Executor ex) : done(std::move(ex)) {}
  base::Event done;
  // Nullopt without an error means the folder could not be listed and each secret must be read; an
  // empty set means it was listed and holds no secrets.
  std::optional<std::set<std::string>> names;
  errs::Error err;
};

namespace {

// The kind of the folders of a minion's own overrides.
const std::string kOverrideKind = "minion_services";

// The window key that remembers a refused listing of folders of one kind.
std::string ListingRefusedKey(const std::string& mount, const std::string& kind) {
  // The key names the kind, not the single folder, so one refusal covers every folder of that
  // kind. Mount "kv" and kind "minion_services" give "vault LIST refused
  // /kv/metadata/minion_services", whichever minion was asked for.
  return "vault LIST refused /" + mount + "/metadata/" + kind;
}

}  // namespace

// Gives the names of the secrets directly in `folder`, asking for them once per record: the result
// stays in `rec->folderListings_` for later callers, errors and refusals included.
base::Task<errs::Result<std::optional<std::set<std::string>>>> Loader::listedSecrets(
    Minion* rec, std::string kind, std::string folder) {
  using Out = errs::Result<std::optional<std::set<std::string>>>;
  if (auto it = rec->folderListings_.find(folder); it != rec->folderListings_.end()) {
    // The shared pointer is copied before the wait, so the listing stays alive and reachable even
    // if the map changes meanwhile.
    auto l = it->second;
    co_await l->done.Wait();
    co_return Out{l->names, l->err};
  }
  auto l = std::make_shared<FolderListing>(co_await asio::this_coro::executor);
  // Entered before the request is sent, so that tasks of other roles find it and wait instead of
  // sending the same request again.
  rec->folderListings_.emplace(folder, l);
  auto& log = *client_->Log();
  base::http::AnswerWindow* window = client_->sharedObjects.get();
  const std::string refused = ListingRefusedKey(rec->mount, kind);
  std::shared_ptr<vaultapp::Handler> h = client_->handler();
  if (!h || (window && window->Holds(refused))) {
    // This early way out must set the event too, or the tasks waiting for this folder would never
    // go on.
    l->done.Set();  // read every role's secret
    co_return Out{std::nullopt, nullptr};
  }
  // The time is taken before the request goes out, and Put receives it together with the refusal.
  const auto sent = window ? window->Now() : base::http::AnswerWindow::Clock::time_point{};
  vaultapp::SecretResult r = co_await h->List("/" + rec->mount + "/metadata/" + folder);
  if (r.err) {
    const auto* denied = errs::As<vaultapp::ResponseError>(r.err);
    // A 403 is not treated as a failure: `names` stays unset, and listedRead falls back to reading
    // each secret. Other errors are kept in the listing and reach every task that asked for the
    // folder.
    if (denied && denied->StatusCode == 403) {
      if (kind == kOverrideKind) {
        log.Debug(
            "datasources.Minion.getClusterSecret: Listing minion overrides is not allowed; "
            "reading each role's override of minion '%v'.",
            rec->ID);
      } else {
        log.Debug(
            "datasources.Minion.getClusterSecret: Listing '%v' is not allowed; reading each "
            "role's secret there.",
            folder);
      }
      base::http::Response mark;
      mark.status = 403;
      if (window) window->Put(refused, std::move(mark), sent);
    } else {
      l->err = r.err;
    }
  } else {
    // A folder that does not exist lists nothing (no error, no reply).
    l->names.emplace();
    // A reply without a "keys" array leaves the set empty, which reads as a folder without
    // secrets. Keys "web" and "db/" give only "web".
    const nlohmann::json* keys = r.value ? r.value->Get("keys") : nullptr;
    if (keys && keys->is_array()) {
      for (const auto& k : *keys) {
        // Folders end in "/": only secrets count.
        if (k.is_string() && !k.get_ref<const std::string&>().ends_with('/')) {
          l->names->insert(k.get<std::string>());
        }
      }
    }
  }
  // Set last, because waiting tasks read `names` and `err` as soon as they are released.
  l->done.Set();
  co_return Out{l->names, l->err};
}

// Spares a read when the listing already shows that the role has no secret in the folder: with
// only "db" listed, role "web" gives nullopt without a request.
base::Task<errs::Result<std::optional<ValueMap>>> Loader::listedRead(Minion* rec, std::string kind,
                                                                     std::string folder,
                                                                     std::string role,
                                                                     std::string what) {
  using Out = errs::Result<std::optional<ValueMap>>;
  // A role name with a "/" lies in a subfolder, which the listing names only as a folder.
  if (role.find('/') == std::string::npos) {
    auto [listed, err] = co_await listedSecrets(rec, kind, folder);
    if (err) co_return Out{std::nullopt, err};
    // Only a listing that was really obtained can rule a role out; when it is unset, the read
    // below decides.
    if (listed && !listed->count(role)) co_return Out{std::nullopt, nullptr};
  }
  co_return co_await clusterRead(folder + "/" + role, std::move(what));
}

namespace {

// One slot of a cluster-secret lookup.
struct ClusterSlot {
  std::optional<ValueMap> data;
};

// Turns a read with a result into a task that returns only an error, as FanOut takes it. The task
// shares ownership of the slot, so the slot lives as long as either side needs it.
base::ErrTask ReadInto(base::Task<errs::Result<std::optional<ValueMap>>> read,
                       std::shared_ptr<ClusterSlot> slot) {
  auto [data, err] = co_await std::move(read);
  slot->data = std::move(data);
  co_return err;
}

}  // namespace

// Reads up to four places at the same time and picks one afterwards, so precedence does not depend
// on which answer comes first. A failed read fails the whole lookup, even when a more specific
// secret was found.
base::Task<errs::Result<std::optional<ValueMap>>> Loader::getClusterSecret(
    Minion* rec, std::string role, bool tg_override, bool tenant_override, bool minion_override) {
  using Out = errs::Result<std::optional<ValueMap>>;
  // Slots in increasing precedence: default, tenant, tenant group, minion.
  auto def = std::make_shared<ClusterSlot>();
  auto ten = std::make_shared<ClusterSlot>();
  auto grp = std::make_shared<ClusterSlot>();
  auto own = std::make_shared<ClusterSlot>();
  std::vector<base::ErrTask> tasks;
  tasks.push_back(
      ReadInto(listedRead(rec, "services", "services", role, "default cluster secret"), def));
  if (tg_override && rec->tenantGroup) {
    tasks.push_back(ReadInto(listedRead(rec, "common/tenant_group_services",
                                        "common/tenant_group_services/" + *rec->tenantGroup, role,
                                        "cluster tenant group override"),
                             grp));
  }
  // The folder path holds both names, so a tenant without a tenant group has no override to read.
  // Group "g1" and tenant "t1" give "common/tenant_services/g1/t1".
  if (tenant_override && rec->tenantGroup && rec->tenant) {
    tasks.push_back(
        ReadInto(listedRead(rec, "common/tenant_services",
                            "common/tenant_services/" + *rec->tenantGroup + "/" + *rec->tenant,
                            role, "cluster tenant override"),
                 ten));
  }
  if (minion_override) {
    tasks.push_back(
        ReadInto(listedRead(rec, kOverrideKind, "minion_services/" + rec->realm + "/" + rec->ID,
                            role, "cluster minion override"),
                 own));
  }
  if (errs::Error err = co_await base::FanOut(std::move(tasks))) co_return Out{std::nullopt, err};
  // Whole maps, never merged: the most specific secret wins.
  for (const auto* slot : {own.get(), grp.get(), ten.get(), def.get()}) {
    // With default {a:1, b:2} and tenant {a:3} the result is {a:3}, without b. The test is for
    // presence, so an empty map wins as well.
    if (slot->data) co_return Out{std::move(slot->data), nullptr};
  }
  co_return Out{std::nullopt, nullptr};
}

base::ErrTask Loader::getShared(Minion* rec) {
  if (rec->roles.empty() || client_->SharedSecrets.empty()) co_return nullptr;
  std::vector<base::ErrTask> tasks;
  for (const auto& role : rec->roles) {
    // This check is what lets sharedOf call at(role) without a test of its own.
    if (client_->SharedSecrets.count(role)) tasks.push_back(sharedOf(rec, role));
  }
  co_return co_await base::FanOut(std::move(tasks));
}

base::ErrTask Loader::sharedOf(Minion* rec, std::string role) {
  auto [values, err] = co_await getSharedFromSpec(rec, client_->SharedSecrets.at(role));
  // Values may come back together with an error; they are dropped here, so a role gets its shared
  // values only when all of its reads succeeded.
  if (err) co_return err;
  if (values) rec->lockAddShared(role, std::move(*values), client_->Log().get());
  co_return nullptr;
}

// Copies the named keys of one shared role's secret into `out`. Tenant group and tenant overrides
// apply, but the minion's own override is left out by the last argument. A missing secret or key
// is skipped without an error.
base::ErrTask Loader::sharedRole(Minion* rec, std::string shared_role,
                                 std::vector<std::string> keys, std::shared_ptr<RoleValueMap> out) {
  auto [data, err] = co_await getClusterSecret(rec, shared_role, true, true, false);
  if (err) co_return err;
  if (!data) co_return nullptr;
  for (const auto& k : keys) {
    auto it = data->find(k);
    // The entry is created only once a key is found, so getSharedFromSpec can take an empty map to
    // mean that nothing was found.
    if (it != data->end()) (*out)[shared_role][k] = it->second;
  }
  co_return nullptr;
}

base::Task<errs::Result<std::optional<RoleValueMap>>> Loader::getSharedFromSpec(
    Minion* rec, std::map<std::string, std::vector<std::string>> spec) {
  using Out = errs::Result<std::optional<RoleValueMap>>;
  if (spec.empty()) co_return Out{std::nullopt, nullptr};
  // Every task writes only its own shared role's entry; the loop runs one task at a time.
  auto out = std::make_shared<RoleValueMap>();
  std::vector<base::ErrTask> tasks;
  for (const auto& [shared_role, keys] : spec)
    tasks.push_back(sharedRole(rec, shared_role, keys, out));
  errs::Error err = co_await base::FanOut(std::move(tasks));
  if (out->empty()) co_return Out{std::nullopt, err};
  co_return Out{std::move(*out), err};
}

// Merges by role, shared role and key, and the value stored first wins. If {db:{u:1}} is stored
// and {db:{u:2, p:3}} arrives, the result is {db:{u:1, p:3}} and a warning for u.
void Minion::lockAddShared(const std::string& role, RoleValueMap values, logging::Logger* log) {
  std::unique_lock lock(sharedValLock);
  if (!lockedSharedValues) lockedSharedValues.emplace();
  auto it = lockedSharedValues->find(role);
  if (it == lockedSharedValues->end()) {
    (*lockedSharedValues)[role] = std::move(values);
    return;
  }
  for (auto& [shared_role, kv] : values) {
    auto sit = it->second.find(shared_role);
    if (sit == it->second.end()) {
      it->second[shared_role] = std::move(kv);
      continue;
    }
    for (auto& [k, v] : kv) {
      if (sit->second.count(k)) {
        // The names only: a shared value is a secret.
        if (log) {
          log->Warning(
              "datasources.vault.Minion.lockAddShared: WARNING: Encountered duplicate key! MID "
              "'%v', role '%v', shared role '%v', key '%v'; skipping.",
              ID, role, shared_role, k);
          log->Debug(
              "datasources.vault.Minion.lockAddShared: Kept the first value of key '%v' of shared "
              "role '%v' for role '%v' of minion '%v'.",
              k, shared_role, role, ID);
        }
        continue;
      }
      sit->second[k] = std::move(v);
    }
  }
}

base::ErrTask Loader::GetTenantGroupSecrets(Minion* rec, std::string tenant_group) {
  co_return co_await tenantSecrets(rec, "common/tenant_groups/" + tenant_group, true);
}

base::ErrTask Loader::GetTenantSecrets(Minion* rec, std::string tenant_group,
                                       std::string tenant_name) {
  co_return co_await tenantSecrets(rec, "common/tenants/" + tenant_group + "/" + tenant_name,
                                   false);
}

// Reads all secrets below `root` and files each under its path relative to it. When nothing is
// found the target stays unset; otherwise entries of the same name are replaced and the others
// kept.
base::ErrTask Loader::tenantSecrets(Minion* rec, std::string root, bool group) {
  auto [found, err] = co_await client_->ReadRecursive(client_->MountPoint, root);
  if (err) co_return err;
  if (!found) co_return nullptr;
  auto& target = group ? rec->TenantGroupValues : rec->TenantValues;
  if (!target) target.emplace();
  for (auto& [path, s] : *found) {
    std::string name = path;
    // With root "common/tenants/g/t", the path "common/tenants/g/t/db/main" becomes "db/main". A
    // path that does not begin with the root keeps its full length, apart from a leading slash.
    if (name.compare(0, root.size(), root) == 0) name.erase(0, root.size());
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    (*target)[name] = std::move(s.Data);
  }
  co_return nullptr;
}

}  // namespace pillarwell::datasources::vault
