// Inventory aggregation: one minion's NetBox item, Vault record and licenses, looked up in
// parallel and joined; and the JSON form of the joined record.
#include <map>
#include <mutex>

#include "base/gofmt.hpp"
#include "datasources/data_sources.hpp"
#include "datasources/minion.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::datasources {
namespace {

using nlohmann::json;

// %#v of the options map: map[string]string{"k":"v"}.
base::gofmt::Arg GoOpts(const Options& opts) {
  std::string s = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : opts) {
    if (!first) s += ", ";
    first = false;
    s += base::gofmt::Format("%#v:%#v", k, v);
  }
  s += "}";
  return base::gofmt::Arg::Custom(s, s, "map[string]string");
}

// What the three parallel lookups leave behind.
struct Lookups {
  std::shared_ptr<netbox::InventoryItem> item;
  vault::MinionPtr vault;
  // The minion has no Vault secret yet: it is created once NetBox has confirmed the minion.
  bool vault_missing = false;
  std::optional<licenses::Minion> licensing;
  // The item's tenant group and tenant, fetched as soon as the item was found (reported
  // only after the lookups, in the order of the steps).
  std::string tenant_group, tenant;
  errs::Error tenant_err;
};

// The tenant of a found item, beside the other lookups still running.
base::ErrTask TenantLookup(std::shared_ptr<Lookups> out) {
  auto [group, tenant, err] = co_await out->item->GetTenant();
  out->tenant_group = std::move(group);
  out->tenant = std::move(tenant);
  out->tenant_err = std::move(err);
  co_return nullptr;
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
  auto [vm, verr] = co_await nb->GetVmByName(id);
  if (verr) {
    l.Warning(
        "datasources.DataSources.GetInventory: Received error when trying to check NetBox for VM "
        "named '%v' (it may be a physical server/device): %v",
        id, verr);
  }
  if (vm) {
    l.Debug("datasources.DataSources.GetInventory: Found NetBox VM by minion ID '%v'.", id);
    out->item = std::move(vm);
    co_return co_await TenantLookup(out);
  }
  auto [server, serr] = co_await nb->GetServerByName(id);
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
  l.Debug("datasources.DataSources.GetInventory: Found NetBox Server/Device by minion ID '%v'.",
          id);
  out->item = std::move(server);
  co_return co_await TenantLookup(out);
}

base::ErrTask VaultLookup(std::shared_ptr<vault::Client> vc, logging::LoggerPtr log, std::string id,
                          std::shared_ptr<Lookups> out) {
  if (!vc) co_return errs::ErrNoDataHandler;
  auto& l = *log;
  if (errs::Error err = co_await vc->Setup()) {
    l.Err(
        "datasources.DataSources.GetInventory: Received an error when ensuring Vault is setup: %v",
        err);
    co_return err;
  }
  // Only an existing secret is read here; a missing one is created after NetBox confirmed
  // the minion, so that an unknown or mistyped ID never creates secrets.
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

// Runs a step and keeps its error in a slot of its own.
base::ErrTask Into(base::ErrTask step, std::shared_ptr<errs::Error> out) {
  *out = co_await std::move(step);
  co_return nullptr;
}

}  // namespace

struct DataSources::InventoryFlight {
  explicit InventoryFlight(base::Executor ex) : done(ex) {}
  base::Event done;
  std::pair<std::optional<Minion>, errs::Error> result;
};

struct DataSources::InventoryFlights {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<InventoryFlight>> running;
};

base::Task<std::pair<std::optional<Minion>, errs::Error>> DataSources::GetInventory(std::string id,
                                                                                    Options opts) {
  using Out = std::pair<std::optional<Minion>, errs::Error>;
  Log().Debug(
      "datasources.DataSources.GetInventory: Received Inventory request for '%v' with "
      "opts:\n%#v",
      id, GoOpts(opts));
  // Requests for one minion at the same time share one lookup and one answer (the options
  // change nothing). The joined record is only read once built, so waiters share it.
  if (!inventoryFlights) inventoryFlights = std::make_shared<InventoryFlights>();
  auto flights = inventoryFlights;
  std::shared_ptr<InventoryFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights->mu);
    auto it = flights->running.find(id);
    if (it != flights->running.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<InventoryFlight>(co_await asio::this_coro::executor);
      flights->running[id] = flight;
      leader = true;
    }
  }
  if (!leader) {
    co_await flight->done.Wait();
    co_return flight->result;
  }
  struct End {
    std::shared_ptr<InventoryFlights> flights;
    std::shared_ptr<InventoryFlight> flight;
    std::string id;
    ~End() {
      {
        std::lock_guard lock(flights->mu);
        flights->running.erase(id);
      }
      if (!flight->result.first && !flight->result.second) {
        flight->result.second = errs::Error::New("the inventory lookup was cancelled");
      }
      flight->done.Set();
    }
  } end{flights, flight, id};
  Out r = co_await getInventory(id);
  flight->result = r;
  co_return r;
}

base::Task<std::pair<std::optional<Minion>, errs::Error>> DataSources::getInventory(
    std::string id) {
  using Out = std::pair<std::optional<Minion>, errs::Error>;
  Log();
  auto log_ptr = log;
  auto& l = *log_ptr;
  auto found = std::make_shared<Lookups>();
  std::vector<base::ErrTask> lookups;
  lookups.push_back(NetBoxLookup(NetBox, log_ptr, id, found));
  lookups.push_back(VaultLookup(Vault, log_ptr, id, found));
  lookups.push_back(LicenseLookup(Licenses, log_ptr, id, found));
  if (errs::Error err = co_await base::FanOut(std::move(lookups))) co_return Out{std::nullopt, err};

  if (found->vault_missing) {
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
  auto& rec = *found->vault;
  rec.ApplyTenant(group, tenant);
  // Role secrets, the tenant group's and the tenant's secrets need only the names above:
  // all three at once. Failures are reported in this order.
  auto vrec = found->vault;
  auto roles_err = std::make_shared<errs::Error>();
  auto group_err = std::make_shared<errs::Error>();
  auto tenant_err = std::make_shared<errs::Error>();
  std::vector<base::ErrTask> stages;
  stages.push_back(Into(vrec->ApplyRoles(item.GetRoles()), roles_err));
  if (!group.empty()) {
    stages.push_back(Into(vrec->GetTenantGroupSecrets(group), group_err));
    if (!tenant.empty()) stages.push_back(Into(vrec->GetTenantSecrets(group, tenant), tenant_err));
  }
  co_await base::FanOut(std::move(stages));
  if (*roles_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when applying roles from NetBox to Vault for "
        "minion '%v': %v",
        id, *roles_err);
    co_return Out{std::nullopt, *roles_err};
  }
  if (*group_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when searching for tenant group '%s' "
        "secrets for minion '%v': %v",
        group, id, *group_err);
    co_return Out{std::nullopt, *group_err};
  }
  if (*tenant_err) {
    l.Err(
        "datasources.DataSources.GetInventory: Error when searching for tenant '%s/%s' "
        "secrets for minion '%v': %v",
        group, tenant, id, *tenant_err);
    co_return Out{std::nullopt, *tenant_err};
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
