// Addresses, prefixes and the network configuration derived from them.
//
// An address (IpAddress) is looked up in NetBox's prefixes; the prefix's custom fields give
// its NetConf, and the default configuration (BaseNetConf: route, LAN route, resolvers) is
// derived from the prefix, the prefix's site and the resolver table. Addresses render as
// text ("" when unset), prefixes as network/length and ranges as first-last (null when
// unset).
#pragma once

#include <optional>
#include <string>

#include "base/async.hpp"
#include "base/netaddr.hpp"
#include "datasources/netbox/api_fwd.hpp"
#include "datasources/netbox/base_item.hpp"

namespace pillarwell::datasources::netbox {

using base::netaddr::IP;

// Derived network defaults.
struct BaseNetConf {
  IP Route;            // "default_route" ("" when unset)
  IP LanRoute;         // "lan_route" (omitted when unset)
  List<IP> Resolvers;  // "dns_resolvers"
};

// A prefix's network settings, read from its custom fields (each JSON key is also the
// custom field's name).
struct NetConf {
  // Present only when the custom fields hold "default_route", "lan_route" or
  // "dns_resolvers"; its members are then rendered at this level.
  std::optional<BaseNetConf> Base;
  std::optional<bool> HasBootp;                     // "bootp_enable"
  std::optional<std::string> Routing;               // "routedness"
  std::optional<bool> HasDhcp;                      // "gendhcp"
  std::optional<bool> HasNat;                       // "gennat"
  std::optional<bool> HasRdns;                      // "genrdns"
  IP DefaultGateway;                                // "gw"
  IP NatGateway;                                    // "gw_nat"
  std::optional<std::string> BootpFile;             // "bootp_file"
  IP BootpServer;                                   // "bootp_server"
  std::optional<base::netaddr::Range> DynamicPool;  // "dynpool"
  std::optional<std::string> DnsOverride;           // "dns_override"
  std::optional<DynMap> raw;                        // the custom fields read; not rendered
};

// Reads a NetConf from a prefix's custom fields. A null map gives none and no error.
// "dynpool" must be a string when present and not null; it is trimmed, every blank becomes
// "-", and the result is written back into the map. Fields of the wrong JSON type, address
// texts that do not parse and a pool that is not first-last fail.
errs::Result<std::optional<NetConf>> GetNetConf(std::optional<DynMap>& custom_fields);

// The short address object nested as a device's or VM's primary addresses.
struct IpAddressReference : BaseItem {
  uint64_t AddressFamily = 0;          // "family"
  std::string Address;                 // "address": address/length
  IP IPAddress;                        // "ip_address": set by Parse
  std::optional<BaseNetConf> NetConf;  // "net_conf": set by Parse

  // When Address is set, parses it: IPAddress becomes its address part and NetConf the
  // given default. A parse failure changes nothing.
  errs::Error Parse(std::optional<BaseNetConf> dflt);
};

// A prefix object from "/ipam/prefixes/".
struct IpAddressPrefix : BaseItem {
  std::optional<NumberedValue> Family;  // "family"
  std::string Prefix;                   // "prefix"
  std::optional<VlanId> Vlan;           // "vlan" (omitted when empty)
  std::optional<LabeledString> Status;  // "status"
  bool IsPool = false;                  // "is_pool"
  // "site"; NetBox 4.2 and later send the site as "scope" (with "scope_type"
  // "dcim.site"), which is read when "site" is absent.
  std::optional<BaseItem> Facility;
  std::optional<DynMap> CustomFields;  // "custom_fields" (omitted when empty)
  // "vrf", read only to keep an address to prefixes of its own VRF; not rendered.
  std::optional<BaseItem> VRF;
  std::optional<base::netaddr::Prefix> IPPrefix;  // "ip_prefix"
  std::optional<base::netaddr::Range> IPRange;    // "ip_range"
};

// A full address object from "/ipam/ip-addresses/". Its own Family, Address and NetConf
// take the keys "family", "address" and "net_conf"; the included reference's members of
// those names are neither read nor rendered (its identity and "ip_address" are).
struct IpAddress : IpAddressReference {
  std::optional<NumberedValue> Family;        // "family"
  std::optional<BaseItem> VRF;                // "vrf"
  std::string FQDN;                           // "dns_name"
  std::string Address;                        // "address"
  std::optional<IpAddressPrefix> Prefix;      // "address_prefix_config"
  std::optional<netbox::NetConf> NetConf;     // "net_conf"
  std::optional<BaseNetConf> DefaultNetConf;  // "dflt_net_conf"
  // Where the address is assigned, read to hand a host's addresses to its interfaces; not
  // rendered: "assigned_object_type", "assigned_object_id", and the id of the interface's
  // "device" or "virtual_machine".
  std::string AssignedType;
  uint64_t AssignedID = 0;
  uint64_t HostID = 0;
};

// The list envelopes of these records.
using IpSearchResult = SearchResult<IpAddress>;
using IpPrefixSearchResult = SearchResult<IpAddressPrefix>;

errs::Error FromJson(const Json& j, IpAddressReference& out);
errs::Error FromJson(const Json& j, IpAddressPrefix& out);
errs::Error FromJson(const Json& j, IpAddress& out);

void WriteJson(base::gojson::Writer& w, const BaseNetConf& v);
void WriteJson(base::gojson::Writer& w, const NetConf& v);
void WriteJson(base::gojson::Writer& w, const IpAddressReference& v);
void WriteJson(base::gojson::Writer& w, const IpAddressPrefix& v);
void WriteJson(base::gojson::Writer& w, const IpAddress& v);

}  // namespace pillarwell::datasources::netbox
