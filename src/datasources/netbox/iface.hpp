// Network interfaces of devices (ServerNIC) and of virtual machines (VmNIC), each with the
// IP addresses assigned to it.
#pragma once

#include <optional>
#include <string>

#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/ip_address.hpp"

namespace pillarwell::datasources::netbox {

struct ServerNIC : BaseItem {
  std::string Label;                     // "label"
  std::optional<LabeledString> Type;     // "type" (omitted when empty)
  bool Enabled = false;                  // "enabled"
  std::optional<BaseItem> ParentIface;   // "parent"
  std::optional<BaseItem> LAG;           // "lag"
  std::optional<uint64_t> MTU;           // "mtu" (omitted when empty)
  std::optional<std::string> MAC;        // "mac_address" (omitted when empty)
  bool MgmtOnly = false;                 // "mgmt_only"
  std::optional<LabeledString> TagMode;  // "mode"
  std::optional<VlanId> UntaggedVlan;    // "untagged_vlan" (omitted when empty)
  List<VlanId> TaggedVlans;              // "tagged_vlans" (omitted when empty)
  bool MarkConnected = false;            // "mark_connected"
  List<BaseItem> Tags;                   // "tags"
  std::optional<DynMap> CustomFields;    // "custom_fields" (omitted when empty)
  uint64_t OwnerID = 0;                  // the "device"'s id; not rendered
  List<IpAddress> Addresses;             // "addresses" (omitted when empty)
};

struct VmNIC : BaseItem {
  bool Enabled = false;                  // "enabled"
  std::optional<BaseItem> ParentIface;   // "parent" (omitted when empty)
  std::optional<BaseItem> LAG;           // "lag"
  std::optional<uint64_t> MTU;           // "mtu" (omitted when empty)
  std::optional<std::string> MAC;        // "mac_address" (omitted when empty)
  std::optional<LabeledString> TagMode;  // "mode"
  std::optional<VlanId> UntaggedVlan;    // "untagged_vlan" (omitted when empty)
  List<VlanId> TaggedVlans;              // "tagged_vlans" (omitted when empty)
  List<BaseItem> Tags;                   // "tags"
  std::optional<DynMap> CustomFields;    // "custom_fields" (omitted when empty)
  uint64_t OwnerID = 0;                  // the "virtual_machine"'s id; not rendered
  List<IpAddress> Addresses;             // "addresses" (omitted when empty)
};

// The list envelopes of these records.
using ServerIfaceSearchResult = SearchResult<ServerNIC>;
using VmIfaceSearchResult = SearchResult<VmNIC>;

errs::Error FromJson(const Json& j, ServerNIC& out);
errs::Error FromJson(const Json& j, VmNIC& out);
void WriteJson(base::gojson::Writer& w, const ServerNIC& v);
void WriteJson(base::gojson::Writer& w, const VmNIC& v);

}  // namespace pillarwell::datasources::netbox
