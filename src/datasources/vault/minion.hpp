// Minion: the Vault secret record of one Salt minion.
//
// A minion's secret lives in the KV version 2 engine at minion/<realm>/<minion ID>. The record
// is loaded from it once (`get`), filled by the fillers (`SanityCheck`: Salt minion key pair,
// root password, the two monitoring keys and the X.509 certificate; later `ApplyRoles`: role
// passwords, cluster and shared secrets) and written back (`update`): every value the record
// needs and the secret lacks is generated on the spot and patched into the secret, so the next
// request finds the same value.
//
// Working maps. The secret's data map starts as the other-values map; each filler that
// recognises its key takes the value out of it, so what remains ("other_values") are the keys
// no part of the record claims. The cluster, role, other and shared values and the pending
// changes each live in a working map guarded by a reader/writer lock of its own; every access
// goes through the lock* operations, which hold exactly one lock at a time and return copies.
// The public maps are written only by `update`.
//
// Served secrets equal stored secrets. Every write carries Vault's check-and-set version: the
// secret is created with cas 0 and patched with the version last read or written. When
// another writer came first (another request, another Pillarwell process), the record
// re-reads the secret and adopts the stored value of every key it was about to write, so an
// answer never carries a generated value that Vault does not hold.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/gojson.hpp"
#include "datasources/vault/cert.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "vaultapp/kv_v2.hpp"

namespace pillarwell::datasources::vault {

struct Client;

// Key -> value as Vault holds it (text, number, list, object).
using ValueMap = std::map<std::string, nlohmann::json>;
// Role -> key -> value.
using RoleValueMap = std::map<std::string, ValueMap>;
// Role -> shared role -> key -> value.
using SharedValueMap = std::map<std::string, RoleValueMap>;

// Top-level keys of a minion's secret.
inline constexpr char kCreatedKey[] = "created_by_Pillarwell";
inline constexpr char kRootPasswordKey[] = "root_password";
inline constexpr char kMinionKeyKey[] = "minion_key";
inline constexpr char kX509SerialKey[] = "x509_serial";
inline constexpr char kX509KeyKey[] = "x509_key";
// The PKI mount that issued or last renewed the certificate of x509_serial (absent: the
// engine of the minion's realm).
inline constexpr char kX509MountKey[] = "x509_pki_mount";
// The key of a monitoring pre-shared key in the "shared_services" mount.
inline constexpr char kMonitoringMount[] = "shared_services";
inline constexpr char kMonitoringKey[] = "nsca_ng_psk";
// Size of a new Salt minion key.
inline constexpr int kMinionKeyBits = 4096;
// How often a write that lost a check-and-set race is retried after re-reading.
inline constexpr int kMaxCasRetries = 5;

class Minion {
 public:
  Minion() = default;
  // A copy of the record's public fields and working state (taken under each map's lock).
  Minion(const Minion& other);
  Minion& operator=(const Minion&) = delete;

  // ---- public fields (JSON keys in this order) ----
  std::string ID;                                              // "mid"
  std::optional<std::string> RootPassword;                     // "root_password"
  std::optional<std::string> MonPassword;                      // "mon_password"
  std::optional<std::string> MonRealmPassword;                 // "mon_realm_password"
  std::optional<std::string> MonRealm;                         // "mon_realm"
  std::optional<SaltKeypair> SaltKeys;                         // "minion_key"
  std::optional<::pillarwell::datasources::vault::Cert> Cert;  // "cert"
  std::optional<ValueMap> TenantGroupValues;                   // "tenant_grp_pillars"
  std::optional<ValueMap> TenantValues;                        // "tenant_pillars"
  std::optional<RoleValueMap> ClusterValues;                   // "cluster_pillars"
  std::optional<RoleValueMap> RoleValues;                      // "role_pillars"
  std::optional<RoleValueMap> MergedValues;                    // "merged_pillars"
  std::optional<ValueMap> OtherValues;                         // "other_values"
  std::optional<SharedValueMap> SharedValues;                  // "shared_pillars"

  // ---- filling ----

  // Fills the record: loads the secret, runs the five fillers in parallel and writes back
  // what they generated. A failed filler fails the call with every filler's error (one
  // MultiError); nothing is written back then (pending changes stay pending).
  base::ErrTask SanityCheck();
  // Loads the secret only (no filler runs): for a caller that fills the record later, once
  // it knows that the minion exists (NetBox confirmed it).
  base::ErrTask Load();
  // True when changes are pending (not yet written to Vault).
  bool IsChanged() const;

  // Tenant and roles (role, cluster, tenant and shared secrets).
  void ApplyTenant(std::string tenant_group, std::string tenant);
  base::ErrTask ApplyRoles(std::optional<std::vector<std::string>> roles);
  base::ErrTask GetTenantGroupSecrets(std::string tenant_group);
  base::ErrTask GetTenantSecrets(std::string tenant_group, std::string tenant);

  // ---- internal steps, public for the data source and tests ----

  // Loads the secret once.
  base::ErrTask get();
  // Publishes the working maps, merges the pillars and writes the pending changes back.
  base::ErrTask update();
  // MergedValues = cluster values, overlaid by role values, overlaid by other values of keys
  // a role already has.
  void mergePillars();

  // ---- working-map operations (one lock each) ----
  void lockSetOther(ValueMap m);
  std::optional<ValueMap> lockGetOther() const;
  std::pair<nlohmann::json, bool> lockGetOtherVal(const std::string& key) const;
  void lockDelOther(const std::string& key);
  // Takes a key out of the other values: (value, present).
  std::pair<nlohmann::json, bool> lockTakeOther(const std::string& key);
  // Records a pending change of a top-level key. `replaces`: the stored value this change
  // deliberately replaces (a renewed certificate's serial); none: the key was missing.
  void lockAddChange(const std::string& key, nlohmann::json value,
                     std::optional<nlohmann::json> replaces = std::nullopt);
  void lockAddChanges(ValueMap m);
  // (copy of the pending changes, none pending).
  std::pair<ValueMap, bool> lockGetChanges() const;
  void lockClearChanges();
  void lockAddCluster(const std::string& role, ValueMap data);
  std::optional<RoleValueMap> lockGetClusters() const;
  void lockAddRoleVal(const std::string& role, const std::string& key, nlohmann::json value);
  std::optional<RoleValueMap> lockGetRoles() const;
  bool lockMoveOtherValToRole(const std::string& key, const std::string& role,
                              std::optional<std::string> key_name = std::nullopt);
  void lockAddShared(const std::string& role, RoleValueMap values);
  std::optional<SharedValueMap> lockGetShared() const;

  // ---- state set by the data source ----
  std::shared_ptr<Client> client;
  std::optional<vaultapp::KvV2> engine;
  std::optional<vaultapp::KVSecret> secret;
  std::string mount;
  std::string realm;
  std::string secretPath;
  std::vector<std::string> roles;
  std::optional<std::string> tenant;
  std::optional<std::string> tenantGroup;
  bool populated = false;
  // The secret's version as last read or written (the check-and-set version of the next
  // write); 0 before the secret exists.
  int64_t version = 0;
  // The secret's data as of `version`: a pending key it already holds was stored by another
  // writer meanwhile, and its stored value is taken instead of being overwritten.
  nlohmann::json known = nlohmann::json::object();

 private:
  // The fillers.
  base::ErrTask fillSaltKeys();
  base::ErrTask fillRootPassword();
  base::ErrTask fillMonPassword();
  base::ErrTask fillMonRealmPassword();
  base::ErrTask fillCert();
  // Monitoring key at `path` of the monitoring mount: read, or generate and store.
  base::Task<errs::Result<std::string>> monitoringKey(std::string path);
  // The certificate steps.
  struct FetchedCert {
    std::string cert;
    std::string root;
    std::vector<std::string> issuers;
    // The PKI engine has no certificate of that serial.
    bool gone = false;
    errs::Error err;
  };
  base::Task<FetchedCert> fetchCert(std::string pki_mount, std::string serial);
  // The certificate of `serial` in the PKI engine of another realm than the mount `tried`:
  // (that mount, the certificate), or none.
  base::Task<errs::Result<std::optional<std::pair<std::string, FetchedCert>>>> findCertElsewhere(
      std::string serial, std::string tried);
  // Parses the certificate and builds its chains and PFX bundle on the worker pool.
  base::ErrTask setNativeCert(::pillarwell::datasources::vault::Cert* c);
  // Role passwords (one per role and secret key).
  base::ErrTask rolePassword(std::string role, std::string key);
  base::ErrTask getCluster();
  base::ErrTask clusterOf(std::string role);
  base::Task<errs::Result<std::optional<ValueMap>>> getClusterSecret(std::string role,
                                                                     bool tg_override,
                                                                     bool tenant_override,
                                                                     bool minion_override);
  base::Task<errs::Result<std::optional<ValueMap>>> clusterRead(std::string path, std::string what);
  // The minion's own override of a role's cluster secret, read only when the listing of its
  // overrides names it (or when listing is not allowed).
  base::Task<errs::Result<std::optional<ValueMap>>> minionOverride(std::string role);
  // The role names of the minion's overrides at minion_services/<realm>/<ID>, listed once
  // per record however many roles ask; nullopt when Vault's policy refuses the listing.
  struct OverrideListing;
  base::Task<errs::Result<std::optional<std::set<std::string>>>> overrideRoles();
  std::shared_ptr<OverrideListing> overrideListing_;
  base::ErrTask getShared();
  base::ErrTask sharedOf(std::string role);
  base::Task<errs::Result<std::optional<RoleValueMap>>> getSharedFromSpec(
      std::map<std::string, std::vector<std::string>> spec);
  base::ErrTask sharedRole(std::string shared_role, std::vector<std::string> keys,
                           std::shared_ptr<RoleValueMap> out);
  base::ErrTask tenantSecrets(std::string root, bool group);

  // Takes the values another writer stored first (`stored`: the conflicting keys; `current`:
  // the whole data map now in Vault).
  base::ErrTask adopt(ValueMap stored, nlohmann::json current);
  void publish();

  mutable std::shared_mutex clusterValLock;
  mutable std::shared_mutex roleValLock;
  mutable std::shared_mutex otherValLock;
  mutable std::shared_mutex sharedValLock;
  mutable std::shared_mutex changeLock;
  std::optional<RoleValueMap> lockedClusterValues;
  std::optional<RoleValueMap> lockedRoleValues;
  std::optional<ValueMap> lockedOtherValues;
  std::optional<SharedValueMap> lockedSharedValues;
  std::optional<ValueMap> changed;
  // Per pending key, the stored value it replaces (absent: the key was missing).
  ValueMap changeBase;
};

using MinionPtr = std::shared_ptr<Minion>;

// Finds the minion's secret and fills its record (with `fill` false: only loads it; the
// caller runs SanityCheck later). A minion without a secret: ErrNoVault.
base::Task<errs::Result<MinionPtr>> GetMinion(std::string id, std::shared_ptr<Client> client,
                                              bool fill = true);
// Creates the minion's secret (only the creation marker; an existing secret is kept) and
// returns GetMinion (with `fill`).
base::Task<errs::Result<MinionPtr>> CreateMinion(std::string id, std::shared_ptr<Client> client,
                                                 bool fill = true);
// GetMinion, and CreateMinion when the minion has no secret (both with `fill`).
base::Task<errs::Result<MinionPtr>> GetCreateMinion(std::string id, std::shared_ptr<Client> client,
                                                    bool fill = true);

// True when an error's text says a secret does not exist ("no secret found at" or
// "secret not found:" anywhere in it).
bool noPathErr(const errs::Error& err);

// The creation marker's time text: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string CreationStamp(std::chrono::system_clock::time_point t);

void WriteJson(base::gojson::Writer& w, const Minion& m);
std::string ToJson(const Minion& m);
// Reads the JSON form back (the public fields).
errs::Error FromJson(const nlohmann::json& j, Minion& out);

}  // namespace pillarwell::datasources::vault
