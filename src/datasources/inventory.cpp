// Inventory aggregation: one minion's NetBox item, Vault record and licenses, looked up in
// parallel and joined; and the JSON form of the joined record.
#include <type_traits>

#include "base/gofmt_map.hpp"
#include "base/http/client.hpp"
#include "base/slot.hpp"
#include "base/strings.hpp"
#include "datasources/data_sources.hpp"
#include "datasources/minion.hpp"
#include "errs/result.hpp"
#include "metrics/metrics.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::datasources {
namespace {

using nlohmann::json;

// What the three parallel lookups leave behind.
struct Lookups {
  explicit Lookups(base::Executor ex) : vault_done(ex) {}
  std::shared_ptr<netbox::InventoryItem> item;
  vault::MinionPtr vault;
  // The minion has no Vault secret yet: it is created once NetBox has confirmed the minion.
  bool vault_missing = false;
  // The found secret's record was filled (SanityCheck: keys, passwords, certificate), which
  // happens only once NetBox has confirmed the minion; with this result.
  bool filled = false;
  errs::Error fill_err;
  // The Vault lookup has ended (whatever its outcome).
  base::Event vault_done;
  std::optional<licenses::Minion> licensing;
  // The item's tenant group and tenant, fetched as soon as the item was found (reported
  // only after the lookups, in the order of the steps).
  std::string tenant_group, tenant;
  errs::Error tenant_err;
  // The secret stages (roles, tenant group, tenant) ran during the lookups, with these
  // results; they did not when the secret is new or a step before them failed.
  bool stages_ran = false;
  errs::Error roles_err, group_err, tenant_secrets_err;
};

// Role secrets, the tenant group's and the tenant's secrets of a found record: they need
// only the item's roles and tenant names, so all three run at once. They start longest
// chain first: a folder walk (tenant, then tenant group: list, list the sub-folders, read)
// is three requests deep, the role reads one; each start costs the loop some time, and the
// walk's first listing must not wait behind a dozen role reads.
base::ErrTask SecretStages(std::shared_ptr<Lookups> f) {
  auto vrec = f->vault;
  vrec->ApplyTenant(f->tenant_group, f->tenant);
  auto roles_err = std::make_shared<errs::Error>();
  auto group_err = std::make_shared<errs::Error>();
  auto tenant_err = std::make_shared<errs::Error>();
  std::vector<base::ErrTask> stages;
  if (!f->tenant_group.empty()) {
    if (!f->tenant.empty()) {
      stages.push_back(
          base::KeepError(vrec->GetTenantSecrets(f->tenant_group, f->tenant), tenant_err));
    }
    stages.push_back(base::KeepError(vrec->GetTenantGroupSecrets(f->tenant_group), group_err));
  }
  stages.push_back(base::KeepError(vrec->ApplyRoles(f->item->GetRoles()), roles_err));
  co_await base::FanOut(std::move(stages));
  f->roles_err = *roles_err;
  f->group_err = *group_err;
  f->tenant_secrets_err = *tenant_err;
  f->stages_ran = true;
  co_return nullptr;
}

base::ErrTask Tenant(std::shared_ptr<Lookups> out) {
  auto [names, err] = co_await out->item->GetTenant();
  out->tenant_group = std::move(names.group);
  out->tenant = std::move(names.tenant);
  out->tenant_err = std::move(err);
  co_return nullptr;
}

// Fills the found secret's record once the Vault lookup has loaded it. Runs only after
// NetBox found the item: a host gone from NetBox gets no key, password or certificate
// (renewal) from a request for it.
base::ErrTask FillFound(std::shared_ptr<Lookups> out) {
  co_await out->vault_done.Wait();
  if (!out->vault) co_return nullptr;
  out->fill_err = co_await out->vault->SanityCheck();
  out->filled = true;
  co_return nullptr;
}

// The tenant of a found item and the filling of the found secret, then the secret stages:
// all beside the completion of the item, which they do not need.
base::ErrTask TenantAndSecrets(std::shared_ptr<Lookups> out) {
  std::vector<base::ErrTask> first;
  first.push_back(Tenant(out));
  first.push_back(FillFound(out));
  co_await base::FanOut(std::move(first));
  if (out->tenant_err || !out->vault || out->fill_err) co_return nullptr;
  co_return co_await SecretStages(out);
}

// Completion of the item (interfaces, addresses, site) and TenantAndSecrets at once; the
// completion's error is the lookup's.
template <class T>
base::ErrTask CompleteBeside(std::shared_ptr<netbox::Client> nb, std::shared_ptr<T> obj,
                             std::shared_ptr<Lookups> out) {
  auto complete_err = std::make_shared<errs::Error>();
  std::vector<base::ErrTask> steps;
  // The tenant first: its chain (tenant, tenant group, then the secret folders) is longer
  // than the completion's (interfaces, addresses, prefixes).
  steps.push_back(TenantAndSecrets(out));
  if constexpr (std::is_same_v<T, netbox::VM>) {
    steps.push_back(base::KeepError(nb->CompleteVm(obj), complete_err));
  } else {
    steps.push_back(base::KeepError(nb->CompleteServer(obj), complete_err));
  }
  co_await base::FanOut(std::move(steps));
  co_return *complete_err;
}

base::ErrTask NetBoxLookup(std::shared_ptr<netbox::Client> nb, logging::LoggerPtr log,
                           std::string id, std::shared_ptr<Lookups> out) {
  if (!nb) co_return errs::ErrNoDataHandler;
  auto& l = *log;
  if (errs::Error err = nb->Setup(co_await asio::this_coro::executor)) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring NetBox is "
        "setup: %v",
        err);
    co_return err;
  }
  auto [vm, verr] = co_await nb->FindVmByName(id);
  if (verr) {
    l.Warning(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for VM "
        "named '%v' (it may be a physical server/device): %v",
        id, verr);
  }
  if (vm) {
    l.Debug("datasources.DataSources.GetInventory: Found NetBox VM by minion ID '%v'.", id);
    out->item = vm;
    // A VM whose interfaces or site could not be read is still the minion (with what was
    // read of it); the failure is a warning.
    if (errs::Error cerr = co_await CompleteBeside<netbox::VM>(nb, vm, out)) {
      l.Warning(
          "datasources.DataSources.GetInventory: Received error when trying to check NetBox "
          "for VM named '%v' (it may be a physical server/device): %v",
          id, cerr);
    }
    co_return nullptr;
  }
  auto [server, serr] = co_await nb->FindServerByName(id);
  if (serr) {
    l.Err(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for "
        "Device '%v': %v",
        id, serr);
    co_return errs::ErrNoNetBox;
  }
  if (!server) {
    l.Err(
        "datasources.DataSources.GetInventory: Received error when searching NetBox for Device "
        "'%v': %v",
        id, errs::ErrNoMinion);
    co_return errs::ErrNoMinion;
  }
  out->item = server;
  if (errs::Error cerr = co_await CompleteBeside<netbox::Server>(nb, server, out)) {
    l.Err(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for "
        "Device '%v': %v",
        id, cerr);
    co_return errs::ErrNoNetBox;
  }
  l.Debug("datasources.DataSources.GetInventory: Found NetBox Server/Device by minion ID '%v'.",
          id);
  co_return nullptr;
}

base::ErrTask VaultRead(std::shared_ptr<vault::Client> vc, logging::LoggerPtr log, std::string id,
                        std::shared_ptr<Lookups> out) {
  if (!vc) co_return errs::ErrNoDataHandler;
  auto& l = *log;
  if (errs::Error err = co_await vc->Setup()) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring Vault is setup: %v",
        err);
    co_return err;
  }
  // Only an existing secret is read here, and not filled; a missing one is created, a found
  // one filled, after NetBox confirmed the minion, so that an unknown or mistyped ID never
  // creates secrets and a host gone from NetBox never gets new ones.
  auto [m, err] = co_await vc->GetExistingMinion(id);
  if (err == errs::ErrNoVault) {
    out->vault_missing = true;
    co_return nullptr;
  }
  if (err) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when fetching minion '%v' from "
        "Vault: %v",
        id, err);
    co_return err;
  }
  out->vault = std::move(m);
  co_return nullptr;
}

base::ErrTask VaultLookup(std::shared_ptr<vault::Client> vc, logging::LoggerPtr log, std::string id,
                          std::shared_ptr<Lookups> out) {
  // The event is set also when the read fails or is cancelled: the NetBox side waits for it.
  struct Done {
    std::shared_ptr<Lookups> out;
    ~Done() { out->vault_done.Set(); }
  } done{out};
  co_return co_await VaultRead(std::move(vc), std::move(log), std::move(id), out);
}

base::ErrTask LicenseLookup(std::shared_ptr<licenses::Client> lc, logging::LoggerPtr log,
                            std::string id, std::shared_ptr<Lookups> out) {
  if (!lc) co_return errs::ErrNoDataHandler;
  auto& l = *log;
  if (errs::Error err = lc->Setup(co_await asio::this_coro::executor)) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring Licensing is "
        "setup: %v",
        err);
    co_return err;
  }
  auto [lic, err] = co_await lc->MustFetch(id);
  if (err) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when fetching licenses for "
        "'%v': %v",
        id, err);
    co_return err;
  }
  out->licensing = std::move(lic);
  co_return nullptr;
}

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
  auto log_ptr = log;
  auto& l = *log_ptr;
  auto found = std::make_shared<Lookups>(co_await asio::this_coro::executor);
  std::vector<base::ErrTask> lookups;
  lookups.push_back(NetBoxLookup(NetBox, log_ptr, id, found));
  lookups.push_back(VaultLookup(Vault, log_ptr, id, found));
  lookups.push_back(LicenseLookup(Licenses, log_ptr, id, found));
  if (errs::Error err = co_await base::FanOut(std::move(lookups))) co_return Out{std::nullopt, err};

  if (found->vault && !found->filled) {
    // The item's steps fill the found record; one they did not reach is filled here.
    found->fill_err = co_await found->vault->SanityCheck();
    found->filled = true;
  }
  if (errs::Error ferr = found->fill_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when fetching minion '%v' "
        "from Vault: %v",
        id, ferr);
    co_return Out{std::nullopt, ferr};
  }
  if (found->vault_missing) {
    if (errs::Error reason = base::StopReason(stop)) {
      l.Info("datasources.DataSources.GetInventory: Not creating the secret of minion '%v': %v.",
             id, reason);
      co_return Out{std::nullopt, StoppedError(id, reason)};
    }
    auto [m, err] = co_await Vault->GetCreateMinion(id);
    if (err) {
      l.Err(
          "datasources.DataSources.GetInventory: Received an error when fetching minion '%v' "
          "from Vault: %v",
          id, err);
      co_return Out{std::nullopt, err};
    }
    found->vault = std::move(m);
  }
  if (!found->item || !found->vault) co_return Out{std::nullopt, errs::ErrNoMinion};

  auto& item = *found->item;
  const std::string group = found->tenant_group, tenant = found->tenant;
  if (errs::Error terr = found->tenant_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when fetching tenant from Netbox for minion "
        "'%v': %v",
        id, terr);
    co_return Out{std::nullopt, terr};
  }
  // A secret created just now did not exist during the lookups: its stages run now.
  if (!found->stages_ran) co_await SecretStages(found);
  if (errs::Error roles_err = found->roles_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when applying roles from NetBox to Vault for "
        "minion '%v': %v",
        id, roles_err);
    co_return Out{std::nullopt, roles_err};
  }
  if (errs::Error group_err = found->group_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when searching for tenant group '%s' "
        "secrets for minion '%v': %v",
        group, id, group_err);
    co_return Out{std::nullopt, group_err};
  }
  if (errs::Error tenant_err = found->tenant_secrets_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when searching for tenant '%s/%s' "
        "secrets for minion '%v': %v",
        group, tenant, id, tenant_err);
    co_return Out{std::nullopt, tenant_err};
  }
  Minion m;
  m.ID = item.GetName();
  m.NetBox = found->item;
  m.Licensing = std::move(found->licensing);
  m.Vault = found->vault;
  m.IsVirtual = item.IsVirtual();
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
