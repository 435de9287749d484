// Minion: the Vault secret record of one Salt minion, as data. The loader (loader.hpp) finds,
// loads, fills and writes it back; the record itself asks Vault for nothing.
//
// A minion's secret lives in the KV version 2 engine at minion/<realm>/<minion ID>. The record
// holds where it is (mount, realm, path), what was read of it (the secret, its version and
// data as last read or written) and what the minion is (roles, tenant), the public fields
// the answer shows, and the working maps.
//
// Working maps. The secret's data map starts as the other-values map; each filler that
// recognises its key takes the value out of it, so what remains ("other_values") are the keys
// no part of the record claims. The cluster, role, other and shared values and the pending
// changes each live in a working map guarded by a reader/writer lock of its own; every access
// goes through the lock* operations, which hold exactly one lock at a time and return copies.
// The public maps are written only by `publish` (the loader's write-back).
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
#include "logging/logger.hpp"
#include "vaultapp/kv_v2.hpp"

namespace pillarwell::datasources::vault {

struct Client;
class Loader;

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

// The listing of a record's cluster overrides (see Loader).
struct FolderListing;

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

  // ---- what the record holds about itself ----

  // True when changes are pending (not yet written to Vault).
  bool IsChanged() const;
  // The root password: the filled one, else the one stored in the secret (a record loaded
  // and not filled, as a wide roster reads existing secrets); none when neither is there.
  std::optional<std::string> StoredRootPassword() const;
  // Tenant group and tenant names (an empty one is left unset): the cluster overrides of
  // the role secrets depend on them.
  void ApplyTenant(std::string tenant_group, std::string tenant);
  // Publishes the working maps into the public ones.
  void publish();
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
  // Takes every pending change out in one step: (changes, the stored values they replace).
  // A change recorded meanwhile stays pending and goes with a later write.
  std::pair<ValueMap, ValueMap> lockTakeChanges();
  // Puts back what could not be written; a key recorded again meanwhile keeps its newer
  // value.
  void lockRestoreChanges(ValueMap left, const ValueMap& bases);
  void lockAddCluster(const std::string& role, ValueMap data);
  std::optional<RoleValueMap> lockGetClusters() const;
  void lockAddRoleVal(const std::string& role, const std::string& key, nlohmann::json value);
  std::optional<RoleValueMap> lockGetRoles() const;
  bool lockMoveOtherValToRole(const std::string& key, const std::string& role,
                              std::optional<std::string> key_name = std::nullopt);
  // A key the role has already for that shared role keeps its first value (a warning to
  // `log`, names only).
  void lockAddShared(const std::string& role, RoleValueMap values, logging::Logger* log = nullptr);
  std::optional<SharedValueMap> lockGetShared() const;

  // ---- where the secret is and what was read of it (set by the loader) ----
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
  // The secrets of the folders its role secrets are read from (the minion's overrides, the
  // default, tenant-group and tenant cluster secrets), each listed once per record however
  // many roles ask (the loader's; by folder).
  std::map<std::string, std::shared_ptr<FolderListing>> folderListings_;

 private:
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
