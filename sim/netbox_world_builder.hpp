// WorldBuilder: reads the objects of the world's "netbox" object into the simulator's
// tables: NetBox's JSON of each object (full and brief, with kBase for the host), its filter
// attributes, and the counters that related objects bump. Its methods live in
// netbox_world.cpp (tags, custom fields, organisation, DCIM catalog, racks, clusters) and
// netbox_world_hosts.cpp (VRFs, VLANs, prefixes, devices, VMs, their interfaces and
// addresses). The first problem found is kept in the WorldReader. Private to the simulator.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netbox_world.hpp"
#include "world_reader.hpp"

namespace pillarwell::sim::netbox {

// NetBox's labels of status values (all models share them).
extern const std::map<std::string, std::string> kStatusLabels;
// {"value": value, "label": label}, NetBox's shape of a choice.
Json Labeled(const std::string& value, const std::string& label);
Json StatusJson(const std::string& v);

struct WorldBuilder {
  WorldBuilder(World& w, WorldReader& reader)
      : prof(w.prof),
        prefer_ipv4(w.prefer_ipv4),
        created(w.created),
        tables(w.tables),
        cfs(w.cfs),
        r(reader) {}

  // Builds every table in dependency order; false when the world is invalid (see `r`).
  bool Build(const Json& world);

  const Profile& prof;
  const bool prefer_ipv4;
  std::string& created;
  std::map<std::string, Table>& tables;
  std::vector<CfDef>& cfs;
  WorldReader& r;

  // Addresses of interfaces, built once every interface exists.
  struct PendingIp {
    Json spec;
    std::string where;
    bool vm;
    size_t iface;  // index in the interface table
  };

  std::vector<PendingIp> pending_ips;

  Table& T(const std::string& path) {
    Table& t = tables[path];
    t.path = path;
    return t;
  }

  std::string Url(const std::string& path, int64_t id) const {
    return kBase + "/api/" + path + "/" + std::to_string(id) + "/";
  }

  std::string DisplayUrl(const std::string& path, int64_t id) const {
    return kBase + "/" + path + "/" + std::to_string(id) + "/";
  }

  // id, url, display_url, display (+ display_name on old versions).
  Json Head(const std::string& path, int64_t id, const std::string& display) const;
  Json BriefHead(const std::string& path, int64_t id, const std::string& display) const;
  int64_t TakeId(Table& t, const Json& in, const std::string& where);
  NbObj& Add(Table& t, NbObj obj);
  // Looks a world reference up (slug or name); nullptr with an error when missing.
  NbObj* Ref(const std::string& path, const Json& in, const std::string& key,
             const std::string& where);
  Json BriefOf(const NbObj* o) const { return o ? o->brief : Json(nullptr); }

  Json TagsOf(const Json& in, const std::string& where, Attrs* attrs);
  Json CustomFields(const std::string& model, const Json& in, const std::string& where);
  // One more related object in a counter field of `o` (nothing without an `o`).
  static void Bump(NbObj* o, const char* counter) {
    if (o) o->full[counter] = o->full[counter].get<int>() + 1;
  }

  // Filter values of a reference: its id or its key, "null" when unset.
  static std::vector<std::string> IdAttr(const NbObj* o) {
    return {o ? std::to_string(o->id) : "null"};
  }

  static std::vector<std::string> KeyAttr(const NbObj* o) { return {o ? o->key : "null"}; }

  // Filter values that `o` passes on (its ancestors, say); "null" without an `o`.
  static std::vector<std::string> AttrOf(const NbObj* o, const std::string& attr) {
    return o ? o->attrs.at(attr) : std::vector<std::string>{"null"};
  }

  static void Stamp(Json& j, const std::string& created) {
    j["created"] = created;
    j["last_updated"] = created;
  }

  void SetFilters(Table& t, std::initializer_list<std::pair<const std::string, FilterSpec>> f) {
    t.filters.insert(f.begin(), f.end());
  }

  static FilterSpec Str() { return FilterSpec{FKind::kString, "", "", {}}; }

  static FilterSpec Int() { return FilterSpec{FKind::kInt, "", "", {}}; }

  static FilterSpec Bool() { return FilterSpec{FKind::kBool, "", "", {}}; }

  static FilterSpec Fk(const std::string& table, const std::string& key) {
    return FilterSpec{FKind::kFk, table, key, {}};
  }

  static FilterSpec Choice(std::vector<std::string> c) {
    return FilterSpec{FKind::kChoice, "", "", std::move(c)};
  }

  // Tree nodes: regions, site groups, tenant groups.
  void BuildTree(const std::string& path, const std::string& model, const Json& world,
                 const std::string& key, const std::string& count_name);
  // Tables of plain named objects (manufacturers, roles, platforms, tags, ...).
  void BuildSimple(const std::string& path, const std::string& model, const Json& world,
                   const std::string& key, bool color, bool with_cf = true);
  void BuildCustomFields(const Json& world);
  // Site/region/group/tenant filter attributes that devices, VMs and prefixes share.
  void SiteAttrs(const NbObj* site, Attrs& a);
  void TenantAttrs(const NbObj* tenant, Attrs& a);
  void LocationFilters(Table& t);
  void TenantFilters(Table& t);
  void BuildTenants(const Json& world);
  void BuildSites(const Json& world);
  void BuildDeviceTypes(const Json& world);
  void BuildRacks(const Json& world);
  void BuildClusters(const Json& world);
  void BuildVrfs(const Json& world);
  void BuildVlans(const Json& world);
  NbObj* VlanByVid(const Json& v, const std::string& where);
  void BuildPrefixes(const Json& world);
  void AddInterfaces(bool vm, NbObj& owner, const Json& in, const std::string& where);
  // A number that decimal-aware NetBox versions send with a fraction; null when absent.
  Json Decimal(const Json& n, const char* key, const std::string& where);
  void BuildDevices(const Json& world);
  void BuildVms(const Json& world);
  void BuildAddresses();
  // Resolves "primary_ip4"/"primary_ip6" of devices and VMs to their interface addresses.
  void ResolvePrimaries(const std::string& path, const Json& world, const std::string& key,
                        const std::string& owner_attr);
  // Renders every object to text and indexes the filter attributes.
  void Finish();
};

}  // namespace pillarwell::sim::netbox
