// Loader: everything that reads or writes a minion's Vault secret record. The record
// (minion.hpp) is data; the loader, over the Vault data source (`Client`), finds and creates
// a minion's secret, loads it, fills it (`SanityCheck`: Salt minion key pair, root password,
// the two monitoring keys and the X.509 certificate), gathers its role, cluster, shared,
// tenant-group and tenant secrets, and writes what it generated back (`update`).
//
// Every operation on a record takes a raw pointer to it: the caller keeps the record (and
// the loader) alive until the operation has ended. Operations on one record may run at the
// same time (the fillers run in parallel, and beside the role and tenant secrets): they meet
// only in the record's working maps, each behind its own lock.
//
// Served secrets equal stored secrets. Every write carries Vault's check-and-set version: the
// secret is created with cas 0 and patched with the version last read or written. When
// another writer came first (another request, another Pillarwell process), the loader
// re-reads the secret and adopts the stored value of every key it was about to write, so an
// answer never carries a generated value that Vault does not hold.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "datasources/vault/cert.hpp"
#include "datasources/vault/minion.hpp"
#include "errs/result.hpp"
#include "vaultapp/kv_v2.hpp"

namespace pillarwell::datasources::vault {

struct Client;

class Loader {
 public:
  explicit Loader(std::shared_ptr<Client> client);

  // ---- finding and creating ----

  // Finds the minion's secret and fills its record (with `fill` false: only loads it; the
  // caller runs SanityCheck later). A minion without a secret: ErrNoVault.
  base::Task<errs::Result<MinionPtr>> GetMinion(std::string id, bool fill = true);
  // Creates the minion's secret (only the creation marker; an existing secret is kept) and
  // returns GetMinion (with `fill`).
  base::Task<errs::Result<MinionPtr>> CreateMinion(std::string id, bool fill = true);
  // GetMinion, and CreateMinion when the minion has no secret (both with `fill`).
  base::Task<errs::Result<MinionPtr>> GetCreateMinion(std::string id, bool fill = true);

  // ---- one record ----

  // Loads the secret only (no filler runs): for a caller that fills the record later, once
  // it knows that the minion exists (NetBox confirmed it).
  base::ErrTask Load(Minion* rec);
  // Fills the record: loads the secret, runs the five fillers in parallel and writes back
  // what they generated. A failed filler fails the call with every filler's error (one
  // MultiError); nothing is written back then (pending changes stay pending).
  base::ErrTask SanityCheck(Minion* rec);
  // The roles' secrets: role passwords (taken from the secret, else generated and written
  // back), cluster secrets with their tenant-group, tenant and minion overrides (the record's
  // tenant must be applied first), and shared secrets; then the write-back.
  base::ErrTask ApplyRoles(Minion* rec, std::optional<std::vector<std::string>> roles);
  // Every secret at and below the tenant group's / the tenant's folder.
  base::ErrTask GetTenantGroupSecrets(Minion* rec, std::string tenant_group);
  base::ErrTask GetTenantSecrets(Minion* rec, std::string tenant_group, std::string tenant);

  // Loads the secret once.
  base::ErrTask get(Minion* rec);
  // Publishes the working maps, merges the pillars and writes the pending changes back.
  base::ErrTask update(Minion* rec);

 private:
  // The KV engine of the minion secrets.
  vaultapp::KvV2* kv();

  // The fillers.
  base::ErrTask fillSaltKeys(Minion* rec);
  base::ErrTask fillRootPassword(Minion* rec);
  base::ErrTask fillMonPassword(Minion* rec);
  base::ErrTask fillMonRealmPassword(Minion* rec);
  base::ErrTask fillCert(Minion* rec);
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
      Minion* rec, std::string serial, std::string tried);
  // Parses the certificate and builds its chains and PFX bundle on the worker pool.
  base::ErrTask setNativeCert(::pillarwell::datasources::vault::Cert* c);
  // Role passwords (one per role and secret key).
  base::ErrTask rolePassword(Minion* rec, std::string role, std::string key);
  base::ErrTask getCluster(Minion* rec);
  base::ErrTask clusterOf(Minion* rec, std::string role);
  base::Task<errs::Result<std::optional<ValueMap>>> getClusterSecret(Minion* rec, std::string role,
                                                                     bool tg_override,
                                                                     bool tenant_override,
                                                                     bool minion_override);
  base::Task<errs::Result<std::optional<ValueMap>>> clusterRead(std::string path, std::string what);
  // The role's secret in `folder` (below the mount: the minion's overrides, the default,
  // tenant-group or tenant cluster secrets; `kind` names the folder's kind), read only when
  // the folder's listing names it (or when listing is not allowed).
  base::Task<errs::Result<std::optional<ValueMap>>> listedRead(Minion* rec, std::string kind,
                                                               std::string folder, std::string role,
                                                               std::string what);
  // The names of the secrets (not folders) in `folder`, listed once per record however many
  // roles ask; empty for a folder that does not exist; nullopt when Vault's policy refuses
  // the listing (remembered in the shared-object window for every folder of that kind).
  base::Task<errs::Result<std::optional<std::set<std::string>>>> listedSecrets(Minion* rec,
                                                                               std::string kind,
                                                                               std::string folder);
  base::ErrTask getShared(Minion* rec);
  base::ErrTask sharedOf(Minion* rec, std::string role);
  base::Task<errs::Result<std::optional<RoleValueMap>>> getSharedFromSpec(
      Minion* rec, std::map<std::string, std::vector<std::string>> spec);
  base::ErrTask sharedRole(Minion* rec, std::string shared_role, std::vector<std::string> keys,
                           std::shared_ptr<RoleValueMap> out);
  base::ErrTask tenantSecrets(Minion* rec, std::string root, bool group);

  // Takes the values another writer stored first (`stored`: the conflicting keys; `current`:
  // the whole data map now in Vault).
  base::ErrTask adopt(Minion* rec, ValueMap stored, nlohmann::json current);

  std::shared_ptr<Client> client_;
  // The engine at the client's mount point (the client's own once it is set up).
  std::optional<vaultapp::KvV2> kv_;
};

}  // namespace pillarwell::datasources::vault
