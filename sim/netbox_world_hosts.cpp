// Building the NetBox world, part two: VRFs, VLANs, prefixes, devices and virtual machines
// with their interfaces, the interfaces' IP addresses, and the primary addresses.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "net.hpp"
#include "netbox_world.hpp"
#include "netbox_world_builder.hpp"
#include "world_reader.hpp"

namespace pillarwell::sim::netbox {
namespace {

// Turns the world's VRFs, VLANs, prefixes and hosts into table objects, each with a full JSON
// form, a brief form and text attributes for filtering. The builders share a pattern: declare the
// filters, stop if the world has no such list, then read, link and add its entries. References
// become copies of the target's brief, so VRFs and VLANs must exist before the prefixes and
// interfaces that name them. AddInterfaces only queues addresses in pending_ips; BuildAddresses
// later turns the queue into objects, and ResolvePrimaries matches those to their owners. Errors
// are recorded in the reader while building mostly carries on.
const std::map<std::string, std::string> kIfaceTypes = {{"virtual", "Virtual"},
                                                        {"bridge", "Bridge"},
                                                        {"lag", "Link Aggregation Group (LAG)"},
                                                        {"100base-tx", "100BASE-TX (10/100ME)"},
                                                        {"1000base-t", "1000BASE-T (1GE)"},
                                                        {"2.5gbase-t", "2.5GBASE-T (2.5GE)"},
                                                        {"10gbase-t", "10GBASE-T (10GE)"},
                                                        {"10gbase-x-sfpp", "SFP+ (10GE)"},
                                                        {"25gbase-x-sfp28", "SFP28 (25GE)"},
                                                        {"40gbase-x-qsfpp", "QSFP+ (40GE)"},
                                                        {"100gbase-x-qsfp28", "QSFP28 (100GE)"},
                                                        {"other", "Other"}};

}  // namespace

// Must run before BuildPrefixes, BuildDevices, BuildVms and BuildAddresses, which look VRFs up
// through Ref and bump or copy what is stored here.
void WorldBuilder::BuildVrfs(const Json& world) {
  Table& t = T("ipam/vrfs");
  t.model = "ipam.vrf";
  // Filters are declared before the list is looked up, so a world without VRFs still has a table
  // that knows its filter names. The other builders keep the same order.
  SetFilters(t, {{"id", Int()}, {"name", Str()}, {"rd", Str()}, {"description", Str()}});
  TenantFilters(t);
  const Json* list = r.Arr(world, "vrfs", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.vrfs";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    std::string rd = r.Str(n, "rd", where);
    // World entries refer to a VRF by this name, whereas the API's "vrf" filter on prefixes and
    // addresses compares the route distinguisher. The two keys are kept apart: this one for Ref,
    // attrs["rd"] for the filter.
    o.key = name;
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    // A VRF named blue with rd 65000:1 displays as "blue (65000:1)"; without an rd it is just
    // "blue".
    std::string display = rd.empty() ? name : name + " (" + rd + ")";
    Json j = Head(t.path, o.id, display);
    j["name"] = name;
    j["rd"] = rd.empty() ? Json(nullptr) : Json(rd);
    j["tenant"] = BriefOf(tenant);
    j["enforce_unique"] = true;
    j["description"] = "";
    j["comments"] = "";
    j["import_targets"] = Json::array();
    j["export_targets"] = Json::array();
    j["tags"] = Json::array();
    j["custom_fields"] = CustomFields(t.model, n, where);
    Stamp(j, created);
    // The counters start at zero because Bump reads the old value as an int before adding one, so
    // the field has to exist by the time a prefix or address refers to this VRF.
    j["ipaddress_count"] = 0;
    j["prefix_count"] = 0;
    o.brief = BriefHead(t.path, o.id, display);
    o.brief["name"] = name;
    o.brief["rd"] = j["rd"];
    if (prof.brief_description()) o.brief["description"] = "";
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    // An absent rd is null in the JSON but an empty string here. Prefixes and addresses copy this
    // value, which keeps "in a VRF without an rd" distinct from "in no VRF", which is "null".
    o.attrs["rd"] = {rd};
    o.attrs["description"] = {""};
    TenantAttrs(tenant, o.attrs);
    // The JSON is moved away here, so everything that reads j, such as the brief's rd, has to come
    // earlier.
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

// Must run before prefixes and interfaces are built, since both find their VLANs through
// VlanByVid. Each VLAN is given the status "active"; the world's entry has no say in it.
void WorldBuilder::BuildVlans(const Json& world) {
  Table& t = T("ipam/vlans");
  t.model = "ipam.vlan";
  SetFilters(t, {{"id", Int()},
                 {"vid", Int()},
                 {"name", Str()},
                 {"description", Str()},
                 {"status", Choice({"active", "reserved", "deprecated"})}});
  LocationFilters(t);
  TenantFilters(t);
  const Json* list = r.Arr(world, "vlans", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.vlans";
    NbObj o;
    o.id = TakeId(t, n, where);
    int64_t vid = r.Int(n, "vid", where);
    // VLAN ids 0 and 4095 are reserved by 802.1Q, hence 1 to 4094. A bad value is only recorded as
    // an error; the entry is still built, and the world as a whole is then invalid.
    if (vid < 1 || vid > 4094) r.Fail(where, "vid must be 1..4094");
    // The name is optional: an entry with only vid 20 is called "VLAN20".
    std::string name = r.Str(n, "name", where, "VLAN" + std::to_string(vid));
    // The key is the vid as decimal text, not the name or the NetBox id, because VlanByVid looks
    // VLANs up by that text.
    o.key = std::to_string(vid);
    NbObj* site = Ref("dcim/sites", n, "site", where);
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    Json j = Head(t.path, o.id, name);
    j["site"] = BriefOf(site);
    j["group"] = nullptr;
    j["vid"] = vid;
    j["name"] = name;
    j["tenant"] = BriefOf(tenant);
    j["status"] = StatusJson("active");
    j["role"] = nullptr;
    j["description"] = "";
    j["comments"] = "";
    j["tags"] = Json::array();
    j["custom_fields"] = CustomFields(t.model, n, where);
    Stamp(j, created);
    j["prefix_count"] = 0;
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["vid"] = vid;
    o.brief["name"] = name;
    if (prof.brief_description()) o.brief["description"] = "";
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["vid"] = {std::to_string(vid)};
    o.attrs["name"] = {name};
    o.attrs["description"] = {""};
    o.attrs["status"] = {"active"};
    SiteAttrs(site, o.attrs);
    TenantAttrs(tenant, o.attrs);
    // The site lives in another table, so the pointer from Ref is still good here. Bump does
    // nothing when the VLAN has no site.
    Bump(site, "vlan_count");
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

// Finds a VLAN by its vid, through the text key BuildVlans stored: the number 20 looks up "20". A
// null value means no VLAN and is not an error, while a string such as "20" or an unknown number
// is recorded as one; all three return nullptr. The site plays no part in the lookup. The pointer
// goes into the table's vector, so it must not be kept across an Add to the VLAN table.
NbObj* WorldBuilder::VlanByVid(const Json& v, const std::string& where) {
  if (v.is_null()) return nullptr;
  if (!v.is_number_integer()) {
    r.Fail(where, "expected a VLAN id");
    return nullptr;
  }
  Table& t = T("ipam/vlans");
  auto it = t.by_key.find(std::to_string(v.get<int64_t>()));
  if (it == t.by_key.end()) {
    r.Fail(where, "unknown VLAN " + v.dump());
    return nullptr;
  }
  return &t.objs[it->second];
}

// Works in two passes: the first builds each prefix and its links, the second compares all
// prefixes to fill in depth and children. The nesting cannot be known earlier, because a
// containing prefix may come later in the list.
void WorldBuilder::BuildPrefixes(const Json& world) {
  Table& t = T("ipam/prefixes");
  t.model = "ipam.prefix";
  t.search_ipnet = true;
  SetFilters(t, {{"id", Int()},
                 {"description", Str()},
                 {"status", Choice({"container", "active", "reserved", "deprecated"})},
                 {"vrf", Fk("ipam/vrfs", "rd")},
                 {"vrf_id", Fk("ipam/vrfs", "id")},
                 {"vlan_id", Fk("ipam/vlans", "id")},
                 {"vlan_vid", Int()},
                 {"role", Fk("ipam/roles", "slug")},
                 {"role_id", Fk("ipam/roles", "id")},
                 {"is_pool", Bool()},
                 {"mark_utilized", Bool()},
                 {"tag", Fk("extras/tags", "slug")}});
  LocationFilters(t);
  TenantFilters(t);
  const Json* list = r.Arr(world, "prefixes", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.prefixes";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string text = r.Str(n, "prefix", where);
    auto net = ParseIpNet(text);
    if (!net || text.find('/') == std::string::npos) {
      r.Fail(where, "bad prefix '" + text + "'");
      continue;
    }
    *net = net->Network();
    // From here on the network form is used for the display, the JSON and the comparisons, so the
    // output may differ from the world's text if that had host bits set.
    o.net = net;
    std::string prefix = net->Text();
    NbObj* site = Ref("dcim/sites", n, "site", where);
    NbObj* vrf = Ref("ipam/vrfs", n, "vrf", where);
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    NbObj* role = Ref("ipam/roles", n, "role", where);
    NbObj* vlan = VlanByVid(n.value("vlan", Json(nullptr)), where + ".vlan");
    std::string status = r.Str(n, "status", where, "active");
    Json j = Head(t.path, o.id, prefix);
    j["family"] = Json{{"value", net->family}, {"label", net->family == 4 ? "IPv4" : "IPv6"}};
    j["prefix"] = prefix;
    // From version 4.2 a prefix has a generic scope instead of a site: a type, an id and an
    // object. Here the scope can only be a site, so with none given all three are null. Version
    // 4.1 gets the plain "site" field instead.
    if (prof.prefix_scope()) {
      j["vrf"] = BriefOf(vrf);
      j["scope_type"] = site ? Json("dcim.site") : Json(nullptr);
      j["scope_id"] = site ? Json(site->id) : Json(nullptr);
      j["scope"] = BriefOf(site);
    } else {
      j["site"] = BriefOf(site);
      j["vrf"] = BriefOf(vrf);
    }
    j["tenant"] = BriefOf(tenant);
    j["vlan"] = BriefOf(vlan);
    j["status"] = StatusJson(status);
    j["role"] = BriefOf(role);
    j["is_pool"] = r.Bool(n, "is_pool", where, false);
    j["mark_utilized"] = false;
    j["description"] = r.Str(n, "description", where);
    j["comments"] = "";
    j["tags"] = TagsOf(n, where, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, n, where);
    // The custom fields are kept a second time outside the JSON, as they were resolved for this
    // object.
    o.cf = j["custom_fields"];
    Stamp(j, created);
    // Placeholders that keep the fields at their place in the JSON; the second pass overwrites
    // them.
    j["children"] = 0;
    j["_depth"] = 0;
    o.brief = BriefHead(t.path, o.id, prefix);
    o.brief["family"] = j["family"];
    o.brief["prefix"] = prefix;
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.brief["_depth"] = 0;
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["status"] = {status};
    // Takes the VRF's rd, not its name, to agree with the filter's Fk key above. "null" stands for
    // a prefix outside any VRF.
    o.attrs["vrf"] = {vrf ? vrf->attrs.at("rd")[0] : "null"};
    o.attrs["vrf_id"] = IdAttr(vrf);
    o.attrs["vlan_id"] = IdAttr(vlan);
    o.attrs["vlan_vid"] = {vlan ? vlan->attrs.at("vid")[0] : "null"};
    o.attrs["role"] = KeyAttr(role);
    o.attrs["role_id"] = IdAttr(role);
    // Filter values are text, so booleans are spelled out as "true" and "false".
    o.attrs["is_pool"] = {j["is_pool"].get<bool>() ? "true" : "false"};
    o.attrs["mark_utilized"] = {"false"};
    SiteAttrs(site, o.attrs);
    TenantAttrs(tenant, o.attrs);
    if (!kStatusLabels.count(status)) r.Fail(where + "." + prefix, "unknown status " + status);
    Bump(site, "prefix_count");
    Bump(vrf, "prefix_count");
    o.full = std::move(j);
    Add(t, std::move(o));
  }
  // Depth and children, as NetBox computes them within one VRF.
  for (auto& p : t.objs) {
    int depth = 0, children = 0;
    for (const auto& q : t.objs) {
      if (&p == &q || p.attrs["vrf_id"] != q.attrs.at("vrf_id")) continue;
      // The length test makes containment strict: two entries for the same prefix contain each
      // other but count neither as parent nor as child.
      if (q.net->Contains(*p.net) && q.net->len < p.net->len) ++depth;
      if (p.net->Contains(*q.net) && p.net->len < q.net->len) ++children;
    }
    p.full["_depth"] = depth;
    p.full["children"] = children;
    // The brief shows the depth too, so both forms are updated. This has to happen before the
    // objects are rendered to text.
    p.brief["_depth"] = depth;
  }
}

// Builds the interfaces of one device or VM, with `vm` choosing the table and the fields. The
// owner must already be stored in its table with its brief, key and attributes filled, because
// these are copied into each interface and the count is written back to it. Interfaces go to a
// different table, so the owner reference stays valid throughout. Addresses are only queued for
// BuildAddresses.
void WorldBuilder::AddInterfaces(bool vm, NbObj& owner, const Json& in, const std::string& where) {
  Table& t = T(vm ? "virtualization/interfaces" : "dcim/interfaces");
  const Json* list = r.Arr(in, "interfaces", where);
  // Without a list the owner keeps the interface_count of 0 that its builder set.
  if (!list) return;
  int count = 0;
  for (const auto& n : *list) {
    std::string w = where + ".interfaces";
    NbObj o;
    o.id = TakeId(t, n, w);
    std::string name = r.Str(n, "name", w);
    if (name.empty()) r.Fail(w, "name missing");
    std::string type = r.Str(n, "type", w, vm ? "" : "1000base-t");
    std::string mode = r.Str(n, "mode", w);
    std::string mac = r.Str(n, "mac_address", w);
    int64_t mtu = r.Int(n, "mtu", w, 0);
    bool enabled = r.Bool(n, "enabled", w, true);
    bool mgmt = r.Bool(n, "mgmt_only", w, false);
    NbObj* untagged = VlanByVid(n.value("untagged_vlan", Json(nullptr)), w + ".untagged_vlan");
    Json tagged = Json::array();
    if (auto tv = n.find("tagged_vlans"); tv != n.end() && tv->is_array()) {
      for (const auto& v : *tv) {
        // A VLAN that is not found has already been reported by VlanByVid and is left out of the
        // list, as is a null entry, which is not reported.
        if (NbObj* vl = VlanByVid(v, w + ".tagged_vlans")) tagged.push_back(vl->brief);
      }
    }
    NbObj* vrf = Ref("ipam/vrfs", n, "vrf", w);
    Json j = Head(t.path, o.id, name);
    // A copy taken now: later changes to the owner's brief would not show up in its interfaces.
    // ResolvePrimaries only changes the owner's full form and attributes, so the copies stay
    // right.
    Json owner_brief = owner.brief;
    if (vm) {
      j["virtual_machine"] = owner_brief;
    } else {
      j["device"] = owner_brief;
      j["vdcs"] = Json::array();
      j["module"] = nullptr;
    }
    j["name"] = name;
    if (!vm) {
      j["label"] = r.Str(n, "label", w);
      // A type that is not in the table is accepted and shown with its own value as label, so a
      // world can use types that are not listed.
      auto tl = kIfaceTypes.find(type);
      j["type"] = Labeled(type, tl == kIfaceTypes.end() ? type : tl->second);
    }
    j["enabled"] = enabled;
    j["parent"] = nullptr;
    j["bridge"] = nullptr;
    if (!vm) j["lag"] = nullptr;
    // An mtu of 0 means unset: the JSON gets null, while the filter attribute below holds "0".
    j["mtu"] = mtu ? Json(mtu) : Json(nullptr);
    j["mac_address"] = mac.empty() ? Json(nullptr) : Json(mac);
    if (!vm) {
      j["speed"] = nullptr;
      j["duplex"] = nullptr;
      j["wwn"] = nullptr;
      j["mgmt_only"] = mgmt;
    }
    j["description"] = r.Str(n, "description", w);
    // Any mode other than "access" and "tagged" is labelled "Tagged (All)", while its value is
    // passed on as written.
    j["mode"] = mode.empty() ? Json(nullptr)
                             : Labeled(mode, mode == "access"   ? "Access"
                                             : mode == "tagged" ? "Tagged"
                                                                : "Tagged (All)");
    j["untagged_vlan"] = BriefOf(untagged);
    j["tagged_vlans"] = tagged;
    if (!vm) j["mark_connected"] = false;
    if (!vm) {
      j["cable"] = nullptr;
      j["cable_end"] = "";
      j["wireless_link"] = nullptr;
      j["link_peers"] = Json::array();
      j["link_peers_type"] = nullptr;
      j["wireless_lans"] = Json::array();
    }
    j["vrf"] = BriefOf(vrf);
    j["l2vpn_termination"] = nullptr;
    if (!vm) {
      j["connected_endpoints"] = nullptr;
      j["connected_endpoints_type"] = nullptr;
      j["connected_endpoints_reachable"] = nullptr;
    }
    // Passing the attributes lets the tags be recorded for filtering along with their JSON form.
    j["tags"] = TagsOf(n, w, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, n, w);
    o.cf = j["custom_fields"];
    Stamp(j, created);
    j["count_ipaddresses"] = 0;
    j["count_fhrp_groups"] = 0;
    if (!vm) j["_occupied"] = false;
    o.brief = BriefHead(t.path, o.id, name);
    if (vm) {
      o.brief["virtual_machine"] = owner_brief;
    } else {
      o.brief["device"] = owner_brief;
    }
    o.brief["name"] = name;
    if (prof.brief_description()) o.brief["description"] = j["description"];
    if (!vm) {
      o.brief["cable"] = nullptr;
      o.brief["_occupied"] = false;
    }
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["enabled"] = {enabled ? "true" : "false"};
    o.attrs["mac_address"] = {mac};
    o.attrs["mtu"] = {std::to_string(mtu)};
    o.attrs["vrf_id"] = IdAttr(vrf);
    if (vm) {
      o.attrs["virtual_machine"] = {owner.key};
      o.attrs["virtual_machine_id"] = {std::to_string(owner.id)};
      // Copied from the owner's attributes, so BuildVms must set cluster_id before it calls this
      // method. The site values of a device's interfaces below depend on BuildDevices in the same
      // way.
      o.attrs["cluster_id"] = owner.attrs["cluster_id"];
    } else {
      o.attrs["device"] = {owner.key};
      o.attrs["device_id"] = {std::to_string(owner.id)};
      o.attrs["label"] = {j["label"].get<std::string>()};
      o.attrs["type"] = {type};
      o.attrs["mgmt_only"] = {mgmt ? "true" : "false"};
      // The kind is not read from the world but derived from the type: "lag" gives "virtual",
      // "1000base-t" gives "physical".
      o.attrs["kind"] = {type == "virtual" || type == "bridge" || type == "lag" ? "virtual"
                                                                                : "physical"};
      o.attrs["site"] = owner.attrs["site"];
      o.attrs["site_id"] = owner.attrs["site_id"];
    }
    o.full = std::move(j);
    Add(t, std::move(o));  // no world key: interface names repeat across owners
    ++count;
    // The queue remembers a position, not a pointer, because adding further interfaces can
    // reallocate the vector and move the objects. Positions hold as long as interfaces are only
    // appended.
    size_t index = t.objs.size() - 1;
    if (const Json* addrs = r.Arr(n, "addresses", w)) {
      for (const auto& a : *addrs) pending_ips.push_back(PendingIp{a, w + ".addresses", vm, index});
    }
  }
  owner.full["interface_count"] = count;
}

// A number that decimal-aware NetBox versions send with a fraction; null when absent.
Json WorldBuilder::Decimal(const Json& n, const char* key, const std::string& where) {
  // The same number takes two shapes: 2 becomes 2.0 from version 3.0 on and stays 2 before that,
  // where a fraction is cut off, so 2.5 becomes 2. Something other than a number is recorded as an
  // error and yields null.
  const Json* v = WorldReader::Get(n, key);
  if (!v) return nullptr;
  if (!v->is_number()) {
    r.Fail(where + "." + key, "expected a number");
    return nullptr;
  }
  return prof.decimals() ? Json(v->get<double>()) : Json(static_cast<int64_t>(v->get<double>()));
}

// Sets up both the device table and the table of device interfaces, then adds each device followed
// by its interfaces. Every list entry yields exactly one device, even when it has errors;
// ResolvePrimaries counts on that to pair entries with objects by position.
void WorldBuilder::BuildDevices(const Json& world) {
  Table& t = T("dcim/devices");
  t.model = "dcim.device";
  // Creating another table does not disturb `t`, because std::map never moves its elements.
  Table& ifaces = T("dcim/interfaces");
  // AddInterfaces hands this model name to CustomFields, so it must be set before the first device
  // is added.
  ifaces.model = "dcim.interface";
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"serial", Str()},
                 {"asset_tag", Str()},
                 {"description", Str()},
                 {"status", Choice({"offline", "active", "planned", "staged", "failed", "inventory",
                                    "decommissioning"})},
                 {"platform", Fk("dcim/platforms", "slug")},
                 {"platform_id", Fk("dcim/platforms", "id")},
                 {"device_type", Fk("dcim/device-types", "slug")},
                 {"device_type_id", Fk("dcim/device-types", "id")},
                 {"manufacturer", Fk("dcim/manufacturers", "slug")},
                 {"manufacturer_id", Fk("dcim/manufacturers", "id")},
                 {"rack_id", Fk("dcim/racks", "id")},
                 {"cluster_id", Fk("virtualization/clusters", "id")},
                 {"has_primary_ip", Bool()},
                 {"tag", Fk("extras/tags", "slug")}});
  // Versions 3.6 up to 4.0 know the role under both names: 3.5 has only "device_role", 3.7 has
  // both, 4.1 only "role". The JSON fields below follow the same two switches.
  if (prof.role_key()) {
    SetFilters(
        t, {{"role", Fk("dcim/device-roles", "slug")}, {"role_id", Fk("dcim/device-roles", "id")}});
  }
  if (prof.device_role_key()) {
    SetFilters(t, {{"device_role", Fk("dcim/device-roles", "slug")},
                   {"device_role_id", Fk("dcim/device-roles", "id")}});
  }
  LocationFilters(t);
  TenantFilters(t);
  SetFilters(ifaces, {{"id", Int()},
                      {"name", Str()},
                      {"label", Str()},
                      {"description", Str()},
                      {"type", Str()},
                      {"kind", Choice({"physical", "virtual", "wireless"})},
                      {"enabled", Bool()},
                      {"mgmt_only", Bool()},
                      {"mac_address", Str()},
                      {"mtu", Int()},
                      {"device", Str()},
                      {"device_id", Fk("dcim/devices", "id")},
                      {"site", Fk("dcim/sites", "slug")},
                      {"site_id", Fk("dcim/sites", "id")},
                      {"vrf_id", Fk("ipam/vrfs", "id")},
                      {"tag", Fk("extras/tags", "slug")}});
  const Json* list = r.Arr(world, "devices", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.devices";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    o.key = name;
    where += "." + name;
    NbObj* dtype = Ref("dcim/device-types", n, "device_type", where);
    NbObj* role = Ref("dcim/device-roles", n, "role", where);
    NbObj* site = Ref("dcim/sites", n, "site", where);
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    NbObj* platform = Ref("dcim/platforms", n, "platform", where);
    NbObj* rack = Ref("dcim/racks", n, "rack", where);
    NbObj* cluster = Ref("virtualization/clusters", n, "cluster", where);
    // Building goes on with null pointers after this error; the helpers used below, from BriefOf
    // to Bump, accept them.
    if (!dtype || !role || !site) r.Fail(where, "device_type, role and site are required");
    std::string status = r.Str(n, "status", where, "active");
    Json j = Head(t.path, o.id, name.empty() ? "Unnamed device" : name);
    j["name"] = name.empty() ? Json(nullptr) : Json(name);
    j["device_type"] = BriefOf(dtype);
    if (prof.role_key()) j["role"] = BriefOf(role);
    if (prof.device_role_key()) j["device_role"] = BriefOf(role);
    j["tenant"] = BriefOf(tenant);
    j["platform"] = BriefOf(platform);
    j["serial"] = r.Str(n, "serial", where);
    std::string asset = r.Str(n, "asset_tag", where);
    j["asset_tag"] = asset.empty() ? Json(nullptr) : Json(asset);
    j["site"] = BriefOf(site);
    j["location"] = nullptr;
    j["rack"] = BriefOf(rack);
    j["position"] = Decimal(n, "position", where);
    std::string face = r.Str(n, "face", where);
    j["face"] = face.empty() ? Json(nullptr) : Labeled(face, face == "front" ? "Front" : "Rear");
    j["latitude"] = nullptr;
    j["longitude"] = nullptr;
    j["parent_device"] = nullptr;
    j["status"] = StatusJson(status);
    j["airflow"] = nullptr;
    // The primary addresses cannot be filled in yet, since address objects are made only after all
    // interfaces exist. ResolvePrimaries replaces these nulls.
    j["primary_ip"] = nullptr;
    j["primary_ip4"] = nullptr;
    j["primary_ip6"] = nullptr;
    j["oob_ip"] = nullptr;
    j["cluster"] = BriefOf(cluster);
    j["virtual_chassis"] = nullptr;
    j["vc_position"] = nullptr;
    j["vc_priority"] = nullptr;
    j["description"] = r.Str(n, "description", where);
    j["comments"] = "";
    j["config_template"] = nullptr;
    // The presence test is needed because operator[] on a const Json must not be given a missing
    // key.
    j["config_context"] = n.contains("config_context") ? n["config_context"] : Json::object();
    j["local_context_data"] = n.value("local_context_data", Json(nullptr));
    j["tags"] = TagsOf(n, where, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, n, where);
    o.cf = j["custom_fields"];
    Stamp(j, created);
    // Of these counters only interface_count changes later, when AddInterfaces sets it; the others
    // stay 0.
    for (const char* c :
         {"console_port_count", "console_server_port_count", "power_port_count",
          "power_outlet_count", "interface_count", "front_port_count", "rear_port_count",
          "device_bay_count", "module_bay_count", "inventory_item_count"}) {
      j[c] = 0;
    }
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["name"] = j["name"];
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["serial"] = {j["serial"].get<std::string>()};
    o.attrs["asset_tag"] = {asset};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["status"] = {status};
    // Both spellings are stored whatever the version. Which of them a request can use is decided
    // by the filters declared above.
    for (const char* k : {"role", "device_role"}) {
      o.attrs[k] = KeyAttr(role);
      o.attrs[std::string(k) + "_id"] = IdAttr(role);
    }
    o.attrs["platform"] = KeyAttr(platform);
    o.attrs["platform_id"] = IdAttr(platform);
    o.attrs["device_type"] = KeyAttr(dtype);
    o.attrs["device_type_id"] = IdAttr(dtype);
    // The device itself names no manufacturer; the value is taken over from its device type.
    o.attrs["manufacturer"] = AttrOf(dtype, "manufacturer");
    o.attrs["manufacturer_id"] = AttrOf(dtype, "manufacturer_id");
    o.attrs["rack_id"] = IdAttr(rack);
    o.attrs["cluster_id"] = IdAttr(cluster);
    o.attrs["has_primary_ip"] = {"false"};
    SiteAttrs(site, o.attrs);
    TenantAttrs(tenant, o.attrs);
    if (!kStatusLabels.count(status)) r.Fail(where, "unknown status " + status);
    Bump(site, "device_count");
    Bump(tenant, "device_count");
    Bump(dtype, "device_count");
    Bump(rack, "device_count");
    Bump(cluster, "device_count");
    o.full = std::move(j);
    if (name.empty()) o.key.clear();
    // The interfaces need the stored object, not the local one that was just moved from, so the
    // reference returned by Add is passed on.
    NbObj& added = Add(t, std::move(o));
    AddInterfaces(false, added, n, where);
  }
}

// Follows BuildDevices, but here the name is required, and the site may come from the cluster. It
// too adds exactly one object per list entry, as ResolvePrimaries expects.
void WorldBuilder::BuildVms(const Json& world) {
  Table& t = T("virtualization/virtual-machines");
  t.model = "virtualization.virtualmachine";
  Table& ifaces = T("virtualization/interfaces");
  ifaces.model = "virtualization.vminterface";
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"description", Str()},
                 {"status", Choice({"offline", "active", "planned", "staged", "failed",
                                    "decommissioning", "paused"})},
                 {"cluster", Str()},
                 {"cluster_id", Fk("virtualization/clusters", "id")},
                 {"role", Fk("dcim/device-roles", "slug")},
                 {"role_id", Fk("dcim/device-roles", "id")},
                 {"platform", Fk("dcim/platforms", "slug")},
                 {"platform_id", Fk("dcim/platforms", "id")},
                 {"has_primary_ip", Bool()},
                 {"vcpus", Str()},
                 {"memory", Int()},
                 {"disk", Int()},
                 {"tag", Fk("extras/tags", "slug")}});
  LocationFilters(t);
  TenantFilters(t);
  SetFilters(ifaces, {{"id", Int()},
                      {"name", Str()},
                      {"description", Str()},
                      {"enabled", Bool()},
                      {"mac_address", Str()},
                      {"mtu", Int()},
                      {"virtual_machine", Str()},
                      {"virtual_machine_id", Fk("virtualization/virtual-machines", "id")},
                      {"cluster_id", Fk("virtualization/clusters", "id")},
                      {"vrf_id", Fk("ipam/vrfs", "id")},
                      {"tag", Fk("extras/tags", "slug")}});
  const Json* list = r.Arr(world, "virtual_machines", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.virtual_machines";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    if (name.empty()) r.Fail(where, "name missing");
    o.key = name;
    where += "." + name;
    NbObj* cluster = Ref("virtualization/clusters", n, "cluster", where);
    NbObj* site = Ref("dcim/sites", n, "site", where);
    // A VM without a site of its own takes that of its cluster. The cluster's "site" attribute
    // holds the site's key, or "null" when it has none, so the site object is found again through
    // by_key. From here on the VM is treated as if the world had named that site, including in the
    // site's counter.
    if (!site && cluster) {
      const auto& cs = cluster->attrs["site"];
      if (!cs.empty() && cs[0] != "null")
        site = &T("dcim/sites").objs[T("dcim/sites").by_key[cs[0]]];
    }
    NbObj* role = Ref("dcim/device-roles", n, "role", where);
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    NbObj* platform = Ref("dcim/platforms", n, "platform", where);
    std::string status = r.Str(n, "status", where, "active");
    Json j = Head(t.path, o.id, name);
    j["name"] = name;
    j["status"] = StatusJson(status);
    j["site"] = BriefOf(site);
    j["cluster"] = BriefOf(cluster);
    j["device"] = nullptr;
    j["role"] = BriefOf(role);
    j["tenant"] = BriefOf(tenant);
    j["platform"] = BriefOf(platform);
    j["primary_ip"] = nullptr;
    j["primary_ip4"] = nullptr;
    j["primary_ip6"] = nullptr;
    j["vcpus"] = Decimal(n, "vcpus", where);
    // Zero stands for "not given" in both: the JSON shows null, while the filter attributes keep
    // "0".
    int64_t memory = r.Int(n, "memory", where, 0), disk = r.Int(n, "disk", where, 0);
    j["memory"] = memory ? Json(memory) : Json(nullptr);
    j["disk"] = disk ? Json(disk) : Json(nullptr);
    j["description"] = r.Str(n, "description", where);
    j["comments"] = "";
    j["config_template"] = nullptr;
    j["local_context_data"] = n.value("local_context_data", Json(nullptr));
    j["tags"] = TagsOf(n, where, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, n, where);
    o.cf = j["custom_fields"];
    j["config_context"] = n.contains("config_context") ? n["config_context"] : Json::object();
    Stamp(j, created);
    j["interface_count"] = 0;
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["name"] = name;
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["status"] = {status};
    o.attrs["cluster"] = KeyAttr(cluster);
    o.attrs["cluster_id"] = IdAttr(cluster);
    o.attrs["role"] = KeyAttr(role);
    o.attrs["role_id"] = IdAttr(role);
    o.attrs["platform"] = KeyAttr(platform);
    o.attrs["platform_id"] = IdAttr(platform);
    o.attrs["has_primary_ip"] = {"false"};
    // The text follows the version's number format: 2 CPUs are "2.0" from 3.0 on and "2" before.
    // Unset is an empty string.
    o.attrs["vcpus"] = {j["vcpus"].is_null() ? "" : j["vcpus"].dump()};
    o.attrs["memory"] = {std::to_string(memory)};
    o.attrs["disk"] = {std::to_string(disk)};
    SiteAttrs(site, o.attrs);
    TenantAttrs(tenant, o.attrs);
    if (!kStatusLabels.count(status)) r.Fail(where, "unknown status " + status);
    Bump(site, "virtualmachine_count");
    Bump(tenant, "virtualmachine_count");
    Bump(cluster, "virtualmachine_count");
    o.full = std::move(j);
    NbObj& added = Add(t, std::move(o));
    AddInterfaces(true, added, n, where);
  }
}

// Turns the queue left by AddInterfaces into address objects. It must run after all devices and
// VMs are built, because it copies each interface's brief and counts on the queued positions, and
// before ResolvePrimaries, which searches the result.
void WorldBuilder::BuildAddresses() {
  Table& t = T("ipam/ip-addresses");
  t.model = "ipam.ipaddress";
  t.search_ipnet = true;
  SetFilters(t, {{"id", Int()},
                 {"dns_name", Str()},
                 {"description", Str()},
                 {"status", Choice({"active", "reserved", "deprecated", "dhcp", "slaac"})},
                 {"role", Choice({"loopback", "secondary", "anycast", "vip", "vrrp", "hsrp", "glbp",
                                  "carp"})},
                 {"vrf", Fk("ipam/vrfs", "rd")},
                 {"vrf_id", Fk("ipam/vrfs", "id")},
                 {"interface", Str()},
                 {"interface_id", Fk("dcim/interfaces", "id")},
                 {"vminterface", Str()},
                 {"vminterface_id", Fk("virtualization/interfaces", "id")},
                 {"device", Str()},
                 {"device_id", Fk("dcim/devices", "id")},
                 {"virtual_machine", Str()},
                 {"virtual_machine_id", Fk("virtualization/virtual-machines", "id")},
                 {"assigned_to_interface", Bool()},
                 {"tag", Fk("extras/tags", "slug")}});
  TenantFilters(t);
  for (const auto& p : pending_ips) {
    Table& it = T(p.vm ? "virtualization/interfaces" : "dcim/interfaces");
    NbObj& iface = it.objs[p.iface];
    Json spec = p.spec.is_string() ? Json{{"address", p.spec}} : p.spec;
    if (!spec.is_object()) {
      r.Fail(p.where, "expected an address text or object");
      continue;
    }
    NbObj o;
    o.id = TakeId(t, spec, p.where);
    std::string text = r.Str(spec, "address", p.where);
    auto net = ParseIpNet(text);
    if (!net || text.find('/') == std::string::npos) {
      r.Fail(p.where, "bad address '" + text + "'");
      continue;
    }
    o.net = net;
    std::string address = net->Text();
    // The VRF comes from the address entry alone; that of the interface is not inherited.
    NbObj* vrf = Ref("ipam/vrfs", spec, "vrf", p.where);
    NbObj* tenant = Ref("tenancy/tenants", spec, "tenant", p.where);
    std::string status = r.Str(spec, "status", p.where, "active");
    std::string role = r.Str(spec, "role", p.where);
    Json j = Head(t.path, o.id, address);
    j["family"] = Json{{"value", net->family}, {"label", net->family == 4 ? "IPv4" : "IPv6"}};
    j["address"] = address;
    j["vrf"] = BriefOf(vrf);
    j["tenant"] = BriefOf(tenant);
    j["status"] = StatusJson(status);
    j["role"] = role.empty() ? Json(nullptr) : Labeled(role, role == "vip" ? "VIP" : role);
    j["assigned_object_type"] = p.vm ? "virtualization.vminterface" : "dcim.interface";
    j["assigned_object_id"] = iface.id;
    j["assigned_object"] = iface.brief;
    j["nat_inside"] = nullptr;
    j["nat_outside"] = Json::array();
    j["dns_name"] = r.Str(spec, "dns_name", p.where);
    j["description"] = r.Str(spec, "description", p.where);
    j["comments"] = "";
    j["tags"] = TagsOf(spec, p.where, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, spec, p.where);
    o.cf = j["custom_fields"];
    Stamp(j, created);
    o.brief = BriefHead(t.path, o.id, address);
    o.brief["family"] = j["family"];
    o.brief["address"] = address;
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["dns_name"] = {j["dns_name"].get<std::string>()};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["status"] = {status};
    o.attrs["role"] = {role.empty() ? "null" : role};
    o.attrs["vrf"] = {vrf ? vrf->attrs.at("rd")[0] : "null"};
    o.attrs["vrf_id"] = IdAttr(vrf);
    o.attrs["assigned_to_interface"] = {"true"};
    const std::string owner_kind = p.vm ? "virtual_machine" : "device";
    // Each address gets the attributes of both kinds of interface and owner, with "null" on the
    // side that does not apply. An address on a VM thus has device_id "null", which
    // ResolvePrimaries relies on to keep the two kinds apart.
    o.attrs[p.vm ? "vminterface" : "interface"] = {iface.attrs["name"][0]};
    o.attrs[p.vm ? "vminterface_id" : "interface_id"] = {std::to_string(iface.id)};
    o.attrs[p.vm ? "interface_id" : "vminterface_id"] = {"null"};
    const std::string other_kind = p.vm ? "device" : "virtual_machine";
    o.attrs[owner_kind] = iface.attrs[owner_kind];
    o.attrs[owner_kind + "_id"] = iface.attrs[owner_kind + "_id"];
    o.attrs[other_kind] = {"null"};
    o.attrs[other_kind + "_id"] = {"null"};
    o.attrs[p.vm ? "interface" : "vminterface"] = {"null"};
    TenantAttrs(tenant, o.attrs);
    // Only the full form carries the count, so the brief copied into the address above is not
    // affected.
    iface.full["count_ipaddresses"] = iface.full["count_ipaddresses"].get<int>() + 1;
    Bump(vrf, "ipaddress_count");
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

// Resolves "primary_ip4"/"primary_ip6" of devices and VMs to their interface addresses.
void WorldBuilder::ResolvePrimaries(const std::string& path, const Json& world,
                                    const std::string& key, const std::string& owner_attr) {
  // Runs after BuildAddresses and before the objects are rendered and indexed, since it changes
  // both the JSON and a filter attribute. `owner_attr` is the attribute prefix, such as "device",
  // that selects which owner id of an address is compared.
  Table& t = T(path);
  Table& ips = T("ipam/ip-addresses");
  const Json* list = r.Arr(world, key, "netbox");
  if (!list) return;
  std::unordered_map<std::string, std::vector<const NbObj*>> by_owner;
  // Groups the addresses by owner id so that each owner searches only its own. Those belonging to
  // the other kind of owner gather under "null", which no numeric id can match. The pointers stay
  // valid because no address is added here.
  for (const auto& ip : ips.objs) by_owner[ip.attrs.at(owner_attr + "_id")[0]].push_back(&ip);
  size_t i = 0;
  for (const auto& n : *list) {
    // Entry and object are paired by position, which holds because the builders skip no entry and
    // add in list order. Looking up by name would fail for unnamed devices.
    NbObj& o = t.objs[i++];
    const auto& owned = by_owner[std::to_string(o.id)];
    Json p4 = nullptr, p6 = nullptr;
    for (int fam : {4, 6}) {
      std::string want = r.Str(n, fam == 4 ? "primary_ip4" : "primary_ip6", "netbox." + key);
      if (want.empty()) continue;
      auto wnet = ParseIpNet(want);
      const NbObj* found = nullptr;
      for (const NbObj* ip : owned) {
        if (wnet && ip->net->addr == wnet->addr && ip->net->family == wnet->family &&
            (want.find('/') == std::string::npos || ip->net->len == wnet->len)) {
          found = ip;
          break;
        }
      }
      // The family test rejects an IPv6 address given as primary_ip4, even when the owner does
      // have that address.
      if (!found || found->net->family != fam) {
        r.Fail("netbox." + key + "." + o.key,
               "primary address " + want + " is not on its interfaces");
        continue;
      }
      (fam == 4 ? p4 : p6) = found->brief;
    }
    o.full["primary_ip4"] = p4;
    o.full["primary_ip6"] = p6;
    // With both families present the IPv6 address wins unless prefer_ipv4 is set; with one, that
    // one is used either way, and with none the field is null.
    o.full["primary_ip"] = prefer_ipv4 ? (p4.is_null() ? p6 : p4) : (p6.is_null() ? p4 : p6);
    o.attrs["has_primary_ip"] = {p4.is_null() && p6.is_null() ? "false" : "true"};
  }
}

}  // namespace pillarwell::sim::netbox
