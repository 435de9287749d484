// Inventory aggregation: one minion's NetBox item, Vault record and licenses, looked up in
// parallel and joined; and the JSON form of the joined record.
//
// The lookup is one plan (datasources/plan.hpp) over one state struct, `Lookup`: every step
// below says what it needs and what it fills in, and starts as soon as what it needs is
// there. A found secret and a new one take the same steps: a missing secret is created once
// the three lookups succeeded (NetBox confirmed the minion), and from then on the created
// secret is filled and given its role, tenant-group and tenant secrets like a found one.
// The join (getInventory) then reads the steps' outcomes in a fixed order, so the log lines
// and the error of a request do not depend on which step finished first.
#include "base/gofmt_map.hpp"
#include "base/http/client.hpp"
#include "base/strings.hpp"
#include "datasources/data_sources.hpp"
#include "datasources/minion.hpp"
#include "datasources/plan.hpp"
#include "datasources/vault/loader.hpp"
#include "errs/result.hpp"
#include "metrics/metrics.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::datasources {
namespace {

using nlohmann::json;
using plan::Facts;

// The facts of the inventory plan.
enum : Facts {
  kItem = 1 << 0,           // NetBox found the item (a VM, else a device)
  kItemDone = 1 << 1,       // the NetBox lookup succeeded: the item is complete
  kSecretMissing = 1 << 2,  // the Vault lookup succeeded: the minion has no secret yet
  kSecret = 1 << 3,         // the minion's secret is loaded (found, or created)
  kLicenses = 1 << 4,       // the license lookup succeeded
  kTenant = 1 << 5,         // the item's tenant group and tenant are known
  kFilled = 1 << 6,         // the record is filled (keys, passwords, certificate)
  kRoleSecrets = 1 << 7,    // role, cluster and shared secrets gathered
  kGroupSecrets = 1 << 8,   // the tenant group's secrets gathered
  kTenantSecrets = 1 << 9,  // the tenant's secrets gathered
};

// One inventory lookup: its inputs, what the steps fill in and how each step ended.
struct Lookup {
  std::string id;
  std::shared_ptr<netbox::Client> nb;
  std::shared_ptr<vault::Client> vc;
  std::shared_ptr<licenses::Client> lc;
  logging::LoggerPtr log;
  base::StopPtr stop;

  // NetBox: the item, and the VM or device it is (for its completion), and the query that
  // found it (whose request budget its completion and tenant count against).
  std::shared_ptr<netbox::InventoryItem> item;
  netbox::QueryScope query;
  netbox::VmPtr vm;
  netbox::ServerPtr server;
  std::string tenant_group, tenant;
  // Vault: the loader (over the Vault client) and the minion's record, which it loads, fills
  // and completes.
  std::optional<vault::Loader> loader;
  vault::MinionPtr vault;
  std::optional<licenses::Minion> licensing;

  // The three lookups' errors (each logged when it happened), in the order they came.
  multierr::Collector lookup_errors;
  // The secret could not be created or filled (logged by the join).
  errs::Error secret_err;
  // The secret was not created because the request was stopped (logged by the step).
  errs::Error stopped;
  errs::Error tenant_err, roles_err, group_err, tenant_secrets_err;
};

// ---- the three lookups ----------------------------------------------------------------------

// Needs: nothing. Fills in: kItem (the VM of that name, else the device), or a lookup error.
base::Task<Facts> FindItem(Lookup* s) {
  if (!s->nb) {
    s->lookup_errors.Add(errs::ErrNoDataHandler);
    co_return 0;
  }
  auto& l = *s->log;
  if (errs::Error err = s->nb->Setup(co_await asio::this_coro::executor)) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring NetBox is "
        "setup: %v",
        err);
    s->lookup_errors.Add(err);
    co_return 0;
  }
  // The VM and the device lookups are two queries, each with its own request budget.
  netbox::QueryScope vm_query = s->nb->NewQuery();
  auto [vm, verr] = co_await s->nb->FindVmByName(vm_query, s->id);
  if (verr) {
    l.Warning(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for VM "
        "named '%v' (it may be a physical server/device): %v",
        s->id, verr);
  }
  if (vm) {
    l.Debug("datasources.DataSources.GetInventory: Found NetBox VM by minion ID '%v'.", s->id);
    s->vm = vm;
    s->item = std::move(vm);
    s->query = std::move(vm_query);
    co_return kItem;
  }
  netbox::QueryScope server_query = s->nb->NewQuery();
  auto [server, serr] = co_await s->nb->FindServerByName(server_query, s->id);
  if (serr) {
    l.Err(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for "
        "Device '%v': %v",
        s->id, serr);
    s->lookup_errors.Add(errs::ErrNoNetBox);
    co_return 0;
  }
  if (!server) {
    l.Err(
        "datasources.DataSources.GetInventory: Received error when searching NetBox for Device "
        "'%v': %v",
        s->id, errs::ErrNoMinion);
    s->lookup_errors.Add(errs::ErrNoMinion);
    co_return 0;
  }
  s->server = server;
  s->item = std::move(server);
  s->query = std::move(server_query);
  co_return kItem;
}

// Needs: kItem. Fills in: kItemDone once the item's interfaces, addresses and site are read.
// A VM whose details could not be read is still the minion (with what was read of it; a
// warning); a device's failure fails the lookup.
base::Task<Facts> CompleteItem(Lookup* s) {
  auto& l = *s->log;
  if (s->vm) {
    if (errs::Error cerr = co_await s->nb->CompleteVm(s->query, s->vm)) {
      l.Warning(
          "datasources.DataSources.GetInventory: Received error when trying to check NetBox "
          "for VM named '%v' (it may be a physical server/device): %v",
          s->id, cerr);
    }
    co_return kItemDone;
  }
  if (errs::Error cerr = co_await s->nb->CompleteServer(s->query, s->server)) {
    l.Err(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for "
        "Device '%v': %v",
        s->id, cerr);
    s->lookup_errors.Add(errs::ErrNoNetBox);
    co_return 0;
  }
  l.Debug("datasources.DataSources.GetInventory: Found NetBox Server/Device by minion ID '%v'.",
          s->id);
  co_return kItemDone;
}

// Needs: nothing. Fills in: kSecret (the existing secret, loaded, not filled) or
// kSecretMissing, or a lookup error. Only an existing secret is read here: a missing one is
// created, a found one filled, once NetBox has confirmed the minion, so that an unknown or
// mistyped ID never creates secrets and a host gone from NetBox never gets new ones.
base::Task<Facts> ReadSecret(Lookup* s) {
  if (!s->vc) {
    s->lookup_errors.Add(errs::ErrNoDataHandler);
    co_return 0;
  }
  auto& l = *s->log;
  if (errs::Error err = co_await s->vc->Setup()) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring Vault is setup: %v",
        err);
    s->lookup_errors.Add(err);
    co_return 0;
  }
  auto [m, err] = co_await s->vc->GetExistingMinion(s->id);
  if (err == errs::ErrNoVault) co_return kSecretMissing;
  if (err) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when fetching minion '%v' from "
        "Vault: %v",
        s->id, err);
    s->lookup_errors.Add(err);
    co_return 0;
  }
  s->vault = std::move(m);
  co_return kSecret;
}

// Needs: nothing. Fills in: kLicenses (the license record; none for a minion the license
// service does not know), or a lookup error.
base::Task<Facts> FetchLicenses(Lookup* s) {
  if (!s->lc) {
    s->lookup_errors.Add(errs::ErrNoDataHandler);
    co_return 0;
  }
  auto& l = *s->log;
  if (errs::Error err = s->lc->Setup(co_await asio::this_coro::executor)) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring Licensing is "
        "setup: %v",
        err);
    s->lookup_errors.Add(err);
    co_return 0;
  }
  auto [lic, err] = co_await s->lc->MustFetch(s->id);
  if (err) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when fetching licenses for "
        "'%v': %v",
        s->id, err);
    s->lookup_errors.Add(err);
    co_return 0;
  }
  s->licensing = std::move(lic);
  co_return kLicenses;
}

// ---- after the item -------------------------------------------------------------------------

// Needs: kItem. Fills in: kTenant (the item's tenant group and tenant names, empty when it
// has none), or tenant_err.
base::Task<Facts> FetchTenant(Lookup* s) {
  auto [names, err] = co_await s->nb->GetTenant(s->query, s->item);
  if (err) {
    s->tenant_err = std::move(err);
    co_return 0;
  }
  s->tenant_group = std::move(names.group);
  s->tenant = std::move(names.tenant);
  co_return kTenant;
}

// Needs: kItemDone, kLicenses, kSecretMissing (all three lookups succeeded, so NetBox
// confirmed the minion). Fills in: kSecret (the new secret, loaded), or secret_err; nothing
// once the request is stopped (`stopped`).
base::Task<Facts> CreateSecret(Lookup* s) {
  if (errs::Error reason = base::StopReason(s->stop)) {
    s->log->Info(
        "datasources.DataSources.GetInventory: Not creating the secret of minion '%v': %v.", s->id,
        reason);
    s->stopped = StoppedError(s->id, reason);
    co_return 0;
  }
  auto [m, err] = co_await s->vc->CreateMinion(s->id);
  if (err) {
    s->secret_err = std::move(err);
    co_return 0;
  }
  s->vault = std::move(m);
  co_return kSecret;
}

// Needs: kItem, kSecret (a host gone from NetBox gets no key, password or certificate from a
// request for it). Fills in: kFilled (missing keys, passwords and certificate generated and
// written back), or secret_err.
base::Task<Facts> FillSecret(Lookup* s) {
  if (errs::Error err = co_await s->loader->SanityCheck(s->vault.get())) {
    s->secret_err = std::move(err);
    co_return 0;
  }
  co_return kFilled;
}

// The secret stages need the filled record and the tenant names, and all three run at
// once. They start longest chain first: a folder walk (tenant, then tenant group: list, list
// the sub-folders, read) is three requests deep, the role reads one; each start costs the
// loop some time, and the walk's first listing must not wait behind a dozen role reads.

// Needs: kFilled, kTenant. Fills in: kTenantSecrets (the tenant's secrets; none without a
// tenant group and tenant), or tenant_secrets_err.
base::Task<Facts> TenantSecrets(Lookup* s) {
  if (!s->tenant_group.empty() && !s->tenant.empty()) {
    s->tenant_secrets_err =
        co_await s->loader->GetTenantSecrets(s->vault.get(), s->tenant_group, s->tenant);
    if (s->tenant_secrets_err) co_return 0;
  }
  co_return kTenantSecrets;
}

// Needs: kFilled, kTenant. Fills in: kGroupSecrets (the tenant group's secrets; none without
// a tenant group), or group_err.
base::Task<Facts> TenantGroupSecrets(Lookup* s) {
  if (!s->tenant_group.empty()) {
    s->group_err = co_await s->loader->GetTenantGroupSecrets(s->vault.get(), s->tenant_group);
    if (s->group_err) co_return 0;
  }
  co_return kGroupSecrets;
}

// Needs: kFilled, kTenant (the cluster overrides depend on the tenant). Fills in:
// kRoleSecrets (role passwords, cluster and shared secrets of the item's roles, written
// back), or roles_err.
base::Task<Facts> RoleSecrets(Lookup* s) {
  s->vault->ApplyTenant(s->tenant_group, s->tenant);
  s->roles_err = co_await s->loader->ApplyRoles(s->vault.get(), s->item->GetRoles());
  co_return s->roles_err ? Facts{0} : Facts{kRoleSecrets};
}

// The plan; steps that become ready together start in this order.
const std::array<plan::Step<Lookup>, 10> kInventoryPlan{{
    {"find item", 0, kItem, &FindItem},
    {"read secret", 0, kSecret | kSecretMissing, &ReadSecret},
    {"fetch licenses", 0, kLicenses, &FetchLicenses},
    // The tenant first: its chain (tenant, tenant group, then the secret folders) is longer
    // than the completion's (interfaces, addresses, prefixes).
    {"fetch tenant", kItem, kTenant, &FetchTenant},
    {"complete item", kItem, kItemDone, &CompleteItem},
    {"create secret", kItemDone | kLicenses | kSecretMissing, kSecret, &CreateSecret},
    {"fill secret", kItem | kSecret, kFilled, &FillSecret},
    {"tenant secrets", kFilled | kTenant, kTenantSecrets, &TenantSecrets},
    {"tenant group secrets", kFilled | kTenant, kGroupSecrets, &TenantGroupSecrets},
    {"role secrets", kFilled | kTenant, kRoleSecrets, &RoleSecrets},
}};

}  // namespace

base::Task<errs::Result<std::optional<Minion>>> DataSources::GetInventory(std::string id,
                                                                          Options opts,
                                                                          base::StopPtr stop) {
  Log().Debug(
      "datasources.DataSources.GetInventory: Received Inventory request for '%v' with "
      "opts:\n%#v",
      base::EscapeForLog(id), base::gofmt::StringMap(opts));
  if (errs::Error err = CheckTarget("minion ID", id)) {
    Log().Err("datasources.DataSources.GetInventory: %v", err);
    co_return errs::Result<std::optional<Minion>>{std::nullopt, err};
  }
  // Requests for one minion at the same time share one lookup and one answer (the options
  // change nothing). The joined record is only read once built, so waiters share it.
  if (!inventoryFlights) {
    inventoryFlights = std::make_shared<InventoryFlights>();
    inventoryFlights->OnShared([] { metrics::CountShared(metrics::Shared::Inventory); });
  }
  // Named, not temporaries of the co_await expression (GCC 12 destroys those twice).
  errs::Result<std::optional<Minion>> canceled{
      std::nullopt, errs::Error::Wrap(base::http::ErrCanceled,
                                      "waiting for the inventory lookup in flight: canceled")};
  auto lookup = getInventory(id, stop);
  auto res = co_await InventoryFlights::Do(inventoryFlights, id, std::move(lookup), canceled);
  // The lookup we shared was stopped by its own caller (who hung up): ours runs on.
  if (errs::Is(res.err, ErrStopped) && !base::StopReason(stop)) {
    auto again = getInventory(id, stop);
    res =
        co_await InventoryFlights::Do(inventoryFlights, id, std::move(again), std::move(canceled));
  }
  co_return res;
}

base::Task<errs::Result<std::optional<Minion>>> DataSources::getInventory(std::string id,
                                                                          base::StopPtr stop) {
  using Out = errs::Result<std::optional<Minion>>;
  Log();
  Lookup s;
  s.id = id;
  s.nb = NetBox;
  s.vc = Vault;
  if (Vault) s.loader.emplace(Vault);
  s.lc = Licenses;
  s.log = log;
  s.stop = std::move(stop);
  auto& l = *s.log;
  auto [facts, perr] = co_await plan::Execute(&s, kInventoryPlan);
  if (perr) s.lookup_errors.Add(perr);

  // The outcomes, in the order of the steps.
  if (errs::Error err = s.lookup_errors.ToError()) co_return Out{std::nullopt, err};
  if (s.stopped) co_return Out{std::nullopt, s.stopped};
  if (errs::Error err = s.secret_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when fetching minion '%v' "
        "from Vault: %v",
        id, err);
    co_return Out{std::nullopt, err};
  }
  if (!(facts & kItem) || !(facts & kSecret)) co_return Out{std::nullopt, errs::ErrNoMinion};
  if (errs::Error terr = s.tenant_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when fetching tenant from Netbox for minion "
        "'%v': %v",
        id, terr);
    co_return Out{std::nullopt, terr};
  }
  if (errs::Error roles_err = s.roles_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when applying roles from NetBox to Vault for "
        "minion '%v': %v",
        id, roles_err);
    co_return Out{std::nullopt, roles_err};
  }
  if (errs::Error group_err = s.group_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when searching for tenant group '%s' "
        "secrets for minion '%v': %v",
        s.tenant_group, id, group_err);
    co_return Out{std::nullopt, group_err};
  }
  if (errs::Error tenant_err = s.tenant_secrets_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when searching for tenant '%s/%s' "
        "secrets for minion '%v': %v",
        s.tenant_group, s.tenant, id, tenant_err);
    co_return Out{std::nullopt, tenant_err};
  }
  const Facts all =
      kItemDone | kLicenses | kFilled | kTenant | kRoleSecrets | kGroupSecrets | kTenantSecrets;
  if ((facts & all) != all) co_return Out{std::nullopt, errs::ErrNoMinion};
  Minion m;
  m.ID = s.item->GetName();
  m.NetBox = s.item;
  m.Licensing = std::move(s.licensing);
  m.Vault = s.vault;
  m.IsVirtual = s.item->IsVirtual();
  l.Info("datasources.DataSources.GetInventory: Successfully retrieved minion '%v'.", id);
  co_return Out{std::move(m), nullptr};
}

// ---- JSON -----------------------------------------------------------------------------------

void WriteJson(base::gojson::Writer& w, const Minion& m) {
  w.BeginObject();
  w.Key("ID").String(m.ID);
  w.Key("netbox");
  if (m.NetBox) {
    m.NetBox->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("vault");
  if (m.Vault) {
    vault::WriteJson(w, *m.Vault);
  } else {
    w.Null();
  }
  w.Key("licensing");
  if (m.Licensing) {
    licenses::WriteJson(w, *m.Licensing);
  } else {
    w.Null();
  }
  w.Key("is_virtual").Bool(m.IsVirtual);
  w.EndObject();
}

std::string ToJson(const Minion& m) {
  base::gojson::Writer w;
  WriteJson(w, m);
  return w.Take();
}

errs::Error UnmarshalJSON(const json& j, Minion& out) {
  if (!j.is_object()) {
    return base::gofmt::Errorf("json: cannot unmarshal %v into Go value of type datasources.Minion",
                               std::string(j.type_name()));
  }
  auto id = j.find("ID");
  if (id == j.end() || !id->is_string()) return errs::ErrCustomUnmarshal;
  auto vj = j.find("vault");
  if (vj == j.end()) return errs::ErrCustomUnmarshal;
  auto vrec = std::make_shared<vault::Minion>();
  if (errs::Error err = vault::FromJson(*vj, *vrec)) return err;
  std::optional<licenses::Minion> lic;
  if (auto lj = j.find("licensing"); lj != j.end() && !lj->is_null()) {
    licenses::Minion l;
    if (errs::Error err = licenses::FromJson(*lj, l)) return err;
    if (!l.Licenses.empty()) lic = std::move(l);
  }
  auto virt = j.find("is_virtual");
  if (virt == j.end() || !virt->is_boolean()) return errs::ErrCustomUnmarshal;
  auto nb = j.find("netbox");
  if (nb == j.end()) return errs::ErrCustomUnmarshal;
  std::shared_ptr<netbox::InventoryItem> item;
  if (virt->get<bool>()) {
    auto vm = std::make_shared<netbox::VM>();
    if (errs::Error err = netbox::FromJson(*nb, *vm)) return err;
    item = std::move(vm);
  } else {
    auto dev = std::make_shared<netbox::Server>();
    if (errs::Error err = netbox::FromJson(*nb, *dev)) return err;
    item = std::move(dev);
  }
  out.ID = id->get<std::string>();
  out.NetBox = std::move(item);
  out.Vault = std::move(vrec);
  out.Licensing = std::move(lic);
  out.IsVirtual = virt->get<bool>();
  return nullptr;
}

}  // namespace pillarwell::datasources
