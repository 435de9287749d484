// Devices (Server) and virtual machines (VM), the Salt settings read from their custom
// fields (BaseServer), and the common view of both (InventoryItem).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.hpp"
#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/iface.hpp"
#include "datasources/netbox/ip_address.hpp"
#include "datasources/netbox/query_limits.hpp"
#include "datasources/netbox/site.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::netbox {

// What LoadTenant finds: the names of the tenant's group and of the tenant ("" when there is
// none).
struct TenantNames {
  std::string group;
  std::string tenant;
};

// The common view of a device or a virtual machine.
class InventoryItem {
 public:
  virtual ~InventoryItem() = default;

  // The custom fields ("salt_roles" taken out once the roles were read).
  virtual const std::optional<DynMap>& GetCustomFields() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::optional<IP> GetPrimaryIP4() const = 0;
  virtual std::optional<IP> GetPrimaryIP6() const = 0;
  // The Salt roles, or an empty list.
  virtual std::vector<std::string> GetRoles() const = 0;
  // The tenant reference ("tenant"), which the loaders replace by the full record with its
  // group chain (LoadTenant).
  virtual std::optional<netbox::Tenant>& TenantRecord() = 0;
  virtual bool IsVirtual() const = 0;
  // Renders the record as JSON.
  virtual void WriteJson(base::gojson::Writer& w) const = 0;
};

// Salt settings of a minion, filled from custom fields.
struct BaseServer {
  List<std::string> SaltRoles;            // "roles" (from "salt_roles")
  std::optional<std::string> AdDomain;    // "ad_domain" (from "access_ad_domain")
  std::optional<std::string> AdOU;        // "ad_ou" (from "access_ad_ou")
  std::optional<std::string> SaltMaster;  // "saltmaster" (from "salt_master")
  std::optional<bool> EnableSaltSSH;      // "enable_salt_ssh" (from "salt_enable_ssh")

  // Reads "salt_roles" (a list of role names) into SaltRoles with their parents and takes
  // it out of the map. A null value gives an empty role list and stays in the map. A value
  // that is not a list of strings, that holds a name longer than limits.max_role_length or
  // more than limits.max_roles names with their parents is left in the map, SaltRoles
  // stays unset, and the returned error (wrapping ErrInvalidNetBoxValue) says so.
  errs::Error SetRolesRaw(std::optional<DynMap>& custom_fields,
                          const QueryLimits& limits = QueryLimits{});
  // SaltRoles = the de-duplicated, sorted union of the names and their parents.
  void SetRoles(const std::vector<std::string>& roles);
  // Fills the unset Salt fields from their custom fields. A value of the wrong type is not
  // applied; the returned error (wrapping ErrInvalidNetBoxValue) names the fields.
  errs::Error SetSaltFields(const std::optional<DynMap>& custom_fields);
};

// The InventoryItem operations that read the same fields of a device and of a virtual
// machine (`Self` is Server or VM).
template <class Self>
class ItemView : public InventoryItem {
 public:
  const std::optional<DynMap>& GetCustomFields() const override { return self().CustomFields; }
  std::string GetName() const override { return self().Name.value_or(""); }
  std::optional<IP> GetPrimaryIP4() const override;
  std::optional<IP> GetPrimaryIP6() const override;
  std::vector<std::string> GetRoles() const override {
    return self().SaltRoles.value_or(std::vector<std::string>{});
  }
  std::optional<netbox::Tenant>& TenantRecord() override {
    return static_cast<Self&>(*this).Tenant;
  }
  void WriteJson(base::gojson::Writer& w) const override;

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

struct ServerDeviceType : BaseItem {
  std::optional<BaseItem> Manufacturer;  // "manufacturer"
  std::optional<std::string> Model;      // "model"
};

// A device, from "/dcim/devices/".
struct Server : BaseItem, BaseServer, ItemView<Server> {
  std::optional<ServerDeviceType> DeviceType;  // "device_type"
  // "device_role"; NetBox 4 sends only "role", which is read when "device_role" is absent.
  std::optional<BaseItem> DeviceRole;
  std::optional<netbox::Tenant> Tenant;  // "tenant" (omitted when empty)
  std::optional<BaseItem> Platform;      // "platform" (omitted when empty)
  std::string Serial;                    // "serial"
  std::optional<std::string> AssetTag;   // "asset_tag" (omitted when empty)
  std::optional<Site> Facility;          // "site"
  std::optional<BaseItem> Cage;          // "location" (omitted when empty)
  std::optional<BaseItem> Rack;          // "rack" (omitted when empty)
  // "position" (omitted when empty). NetBox sends a decimal (half units exist), so the
  // number is kept as sent.
  std::optional<double> RackSlot;
  std::optional<BaseItem> Parent;                // "parent_device"
  std::optional<LabeledString> Status;           // "status"
  std::optional<IpAddressReference> PrimaryIP;   // "primary_ip"
  std::optional<IpAddressReference> PrimaryIP4;  // "primary_ip4"
  std::optional<IpAddressReference> PrimaryIP6;  // "primary_ip6"
  std::optional<BaseItem> Cluster;               // "cluster" (omitted when empty)
  std::optional<DynMap> LocalContext;            // "local_context_data" (omitted when empty)
  List<BaseItem> Tags;                           // "tags"
  std::optional<DynMap> CustomFields;            // "custom_fields" (omitted when empty)
  std::optional<DynMap> ConfigContext;           // "config_context" (omitted when empty)
  // "virtual_chassis" is set; not rendered. NetBox answers a chassis member's interface
  // and address lookups with the other members' too.
  bool InVirtualChassis = false;
  List<ServerNIC> Ifaces;  // "net_ifaces" (omitted when empty)

  bool IsVirtual() const override { return false; }
};

// A virtual machine, from "/virtualization/virtual-machines/".
struct VM : BaseItem, BaseServer, ItemView<VM> {
  std::optional<LabeledString> Status;           // "status"
  std::optional<Site> Facility;                  // "site"
  std::optional<netbox::Tenant> Tenant;          // "tenant" (omitted when empty)
  std::optional<BaseItem> Cluster;               // "cluster" (omitted when empty)
  std::optional<BaseItem> VmRole;                // "role"
  std::optional<BaseItem> Platform;              // "platform" (omitted when empty)
  std::optional<IpAddressReference> PrimaryIP;   // "primary_ip"
  std::optional<IpAddressReference> PrimaryIP4;  // "primary_ip4"
  std::optional<IpAddressReference> PrimaryIP6;  // "primary_ip6"
  // "vcpus" (omitted when empty). NetBox sends a decimal number; it is kept as its text.
  std::optional<std::string> CPUCount;
  std::optional<uint64_t> RamMb;        // "memory" (omitted when empty)
  std::optional<uint64_t> DiskGb;       // "disk" (omitted when empty)
  std::optional<DynMap> LocalContext;   // "local_context_data" (omitted when empty)
  List<BaseItem> Tags;                  // "tags"
  std::optional<DynMap> CustomFields;   // "custom_fields" (omitted when empty)
  std::optional<DynMap> ConfigContext;  // "config_context" (omitted when empty)
  List<VmNIC> Ifaces;                   // "net_ifaces" (omitted when empty)

  bool IsVirtual() const override { return true; }
};

// Defined in server.cpp for both kinds.
extern template class ItemView<Server>;
extern template class ItemView<VM>;

// The list envelopes of these records.
using ServerSearchResult = SearchResult<Server>;
using VmSearchResult = SearchResult<VM>;

errs::Error FromJson(const Json& j, ServerDeviceType& out);
errs::Error FromJson(const Json& j, Server& out);
errs::Error FromJson(const Json& j, VM& out);

void WriteJson(base::gojson::Writer& w, const ServerDeviceType& v);
void WriteJson(base::gojson::Writer& w, const Server& v);
void WriteJson(base::gojson::Writer& w, const VM& v);

}  // namespace pillarwell::datasources::netbox
