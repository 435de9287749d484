// Building the NetBox world, part one: the options, tags, custom fields, regions and
// groups, tenants, sites, the DCIM catalog (manufacturers, roles, platforms, device types),
// racks and clusters; and the order in which every table is built.
#include "netbox_world.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "netbox_world_builder.hpp"
#include "world_reader.hpp"

namespace pillarwell::sim::netbox {
namespace {

const std::map<std::string, std::string> kCfTypeLabels = {{"text", "Text"},
                                                          {"longtext", "Text (long)"},
                                                          {"integer", "Integer"},
                                                          {"decimal", "Decimal"},
                                                          {"boolean", "Boolean (true/false)"},
                                                          {"date", "Date"},
                                                          {"datetime", "Date & time"},
                                                          {"url", "URL"},
                                                          {"json", "JSON"},
                                                          {"select", "Selection"},
                                                          {"multiselect", "Multiple selection"},
                                                          {"object", "Object"},
                                                          {"multiobject", "Multiple objects"}};

const std::map<std::string, std::string> kCfDataTypes = {
    {"text", "string"},      {"longtext", "string"},   {"integer", "integer"},
    {"decimal", "number"},   {"boolean", "boolean"},   {"date", "string"},
    {"datetime", "string"},  {"url", "string"},        {"json", "object"},
    {"select", "string"},    {"multiselect", "array"}, {"object", "object"},
    {"multiobject", "array"}};

std::string Slugify(const std::string& name) {
  std::string out;
  for (char c : ToLower(name)) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace

const std::map<std::string, std::string> kStatusLabels = {{"active", "Active"},
                                                          {"offline", "Offline"},
                                                          {"planned", "Planned"},
                                                          {"staged", "Staged"},
                                                          {"failed", "Failed"},
                                                          {"inventory", "Inventory"},
                                                          {"decommissioning", "Decommissioning"},
                                                          {"paused", "Paused"},
                                                          {"staging", "Staging"},
                                                          {"retired", "Retired"},
                                                          {"container", "Container"},
                                                          {"reserved", "Reserved"},
                                                          {"deprecated", "Deprecated"},
                                                          {"dhcp", "DHCP"},
                                                          {"slaac", "SLAAC"}};

Json Labeled(const std::string& value, const std::string& label) {
  Json j;
  j["value"] = value;
  j["label"] = label;
  return j;
}

Json StatusJson(const std::string& v) {
  auto it = kStatusLabels.find(v);
  return Labeled(v, it == kStatusLabels.end() ? v : it->second);
}

// id, url, display_url, display (+ display_name on old versions).
Json WorldBuilder::Head(const std::string& path, int64_t id, const std::string& display) const {
  Json j;
  j["id"] = id;
  j["url"] = Url(path, id);
  if (prof.display_url()) j["display_url"] = DisplayUrl(path, id);
  j["display"] = display;
  if (prof.display_name()) j["display_name"] = display;
  return j;
}

Json WorldBuilder::BriefHead(const std::string& path, int64_t id,
                             const std::string& display) const {
  Json j;
  j["id"] = id;
  j["url"] = Url(path, id);
  j["display"] = display;
  if (prof.display_name()) j["display_name"] = display;
  return j;
}

int64_t WorldBuilder::TakeId(Table& t, const Json& in, const std::string& where) {
  int64_t id = r.Int(in, "id", where, 0);
  if (id <= 0) id = t.next_id;
  if (t.by_id.count(id)) {
    r.Fail(where, "duplicate id " + std::to_string(id));
    return 0;
  }
  t.next_id = std::max(t.next_id, id + 1);
  return id;
}

NbObj& WorldBuilder::Add(Table& t, NbObj obj) {
  t.by_id[obj.id] = t.objs.size();
  if (!obj.key.empty()) {
    if (t.by_key.count(obj.key)) r.Fail(t.path, "duplicate name/slug " + obj.key);
    t.by_key[obj.key] = t.objs.size();
  }
  t.objs.push_back(std::move(obj));
  return t.objs.back();
}

// Looks a world reference up (slug or name); nullptr with an error when missing.
NbObj* WorldBuilder::Ref(const std::string& path, const Json& in, const std::string& key,
                         const std::string& where) {
  std::string v = r.Str(in, key, where);
  if (v.empty()) return nullptr;
  Table& t = T(path);
  auto it = t.by_key.find(v);
  if (it == t.by_key.end()) {
    r.Fail(where + "." + key, "unknown " + path + " '" + v + "'");
    return nullptr;
  }
  return &t.objs[it->second];
}

Json WorldBuilder::TagsOf(const Json& in, const std::string& where, Attrs* attrs) {
  Json out = Json::array();
  for (const auto& slug : r.StrList(in, "tags", where)) {
    Table& t = T("extras/tags");
    auto it = t.by_key.find(slug);
    if (it == t.by_key.end()) {
      r.Fail(where + ".tags", "unknown tag " + slug);
      continue;
    }
    out.push_back(t.objs[it->second].brief);
    (*attrs)["tag"].push_back(slug);
    (*attrs)["tag_id"].push_back(std::to_string(t.objs[it->second].id));
  }
  return out;
}

Json WorldBuilder::CustomFields(const std::string& model, const Json& in,
                                const std::string& where) {
  Json values = Json::object();
  const Json* given = r.Obj(in, "custom_fields", where);
  std::set<std::string> known;
  for (const auto& cf : cfs) {
    if (std::find(cf.object_types.begin(), cf.object_types.end(), model) == cf.object_types.end()) {
      continue;
    }
    known.insert(cf.name);
    Json v = cf.default_value;
    if (given && given->contains(cf.name)) v = (*given)[cf.name];
    if (!v.is_null() && (cf.type == "select" || cf.type == "multiselect")) {
      std::vector<Json> items =
          v.is_array() ? std::vector<Json>(v.begin(), v.end()) : std::vector<Json>{v};
      if (cf.type == "multiselect" && !v.is_array()) {
        r.Fail(where + ".custom_fields." + cf.name, "expected a list");
      }
      for (const auto& item : items) {
        bool ok = item.is_string() &&
                  std::any_of(cf.choices.begin(), cf.choices.end(),
                              [&](const auto& c) { return c.first == item.get<std::string>(); });
        if (!ok) r.Fail(where + ".custom_fields." + cf.name, "not a choice: " + item.dump());
      }
    }
    values[cf.name] = v;
  }
  if (given) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      if (!known.count(it.key())) {
        r.Fail(where + ".custom_fields", "no custom field " + it.key() + " for " + model);
      }
    }
  }
  return values;
}

// Tree nodes: regions, site groups, tenant groups.
void WorldBuilder::BuildTree(const std::string& path, const std::string& model, const Json& world,
                             const std::string& key, const std::string& count_name) {
  Table& t = T(path);
  t.model = model;
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"slug", Str()},
                 {"description", Str()},
                 {"parent", Fk(path, "slug")},
                 {"parent_id", Fk(path, "id")},
                 {"ancestor", Fk(path, "slug")},
                 {"ancestor_id", Fk(path, "id")},
                 {"tag", Fk("extras/tags", "slug")}});
  const Json* list = r.Arr(world, key, "netbox");
  if (!list) return;
  // Parents first: repeat passes until every node is placed.
  std::vector<const Json*> pending;
  for (const auto& n : *list) pending.push_back(&n);
  while (!pending.empty() && r.Ok()) {
    std::vector<const Json*> later;
    for (const Json* n : pending) {
      std::string where = "netbox." + key;
      std::string parent_slug = r.Str(*n, "parent", where);
      if (!parent_slug.empty() && !t.by_key.count(parent_slug)) {
        later.push_back(n);
        continue;
      }
      NbObj o;
      o.id = TakeId(t, *n, where);
      std::string name = r.Str(*n, "name", where);
      if (name.empty()) r.Fail(where, "name missing");
      std::string slug = r.Str(*n, "slug", where, Slugify(name));
      o.key = slug;
      const NbObj* parent = parent_slug.empty() ? nullptr : &t.objs[t.by_key[parent_slug]];
      int depth = parent ? parent->full["_depth"].get<int>() + 1 : 0;
      Json j = Head(path, o.id, name);
      j["name"] = name;
      j["slug"] = slug;
      j["parent"] = BriefOf(parent);
      j["description"] = r.Str(*n, "description", where);
      j["tags"] = TagsOf(*n, where, &o.attrs);
      j["custom_fields"] = CustomFields(model, *n, where);
      o.cf = j["custom_fields"];
      Stamp(j, created);
      j[count_name] = 0;
      j["_depth"] = depth;
      o.brief = BriefHead(path, o.id, name);
      o.brief["name"] = name;
      o.brief["slug"] = slug;
      if (prof.brief_description()) o.brief["description"] = j["description"];
      o.brief[count_name] = 0;
      o.brief["_depth"] = depth;
      o.full = std::move(j);
      o.attrs["id"] = {std::to_string(o.id)};
      o.attrs["name"] = {name};
      o.attrs["slug"] = {slug};
      o.attrs["description"] = {o.full["description"].get<std::string>()};
      o.attrs["parent"] = KeyAttr(parent);
      o.attrs["parent_id"] = IdAttr(parent);
      // Ancestors include the node itself (NetBox's tree filters match descendants).
      o.attrs["ancestor"] = {slug};
      o.attrs["ancestor_id"] = {std::to_string(o.id)};
      if (parent) {
        for (const auto& a : parent->attrs.at("ancestor")) o.attrs["ancestor"].push_back(a);
        for (const auto& a : parent->attrs.at("ancestor_id")) o.attrs["ancestor_id"].push_back(a);
      }
      Add(t, std::move(o));
    }
    if (later.size() == pending.size()) {
      r.Fail("netbox." + key, "unknown or cyclic parent");
      break;
    }
    pending.swap(later);
  }
}

// Tables of plain named objects (manufacturers, roles, platforms, tags, ...).
void WorldBuilder::BuildSimple(const std::string& path, const std::string& model, const Json& world,
                               const std::string& key, bool color, bool with_cf) {
  Table& t = T(path);
  t.model = model;
  SetFilters(t, {{"id", Int()}, {"name", Str()}, {"slug", Str()}, {"description", Str()}});
  const Json* list = r.Arr(world, key, "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox." + key;
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    if (name.empty()) r.Fail(where, "name missing");
    std::string slug = r.Str(n, "slug", where, Slugify(name));
    o.key = slug;
    Json j = Head(path, o.id, name);
    j["name"] = name;
    j["slug"] = slug;
    if (color) j["color"] = r.Str(n, "color", where, "9e9e9e");
    if (path == "dcim/device-roles") j["vm_role"] = r.Bool(n, "vm_role", where, true);
    j["description"] = r.Str(n, "description", where);
    if (with_cf) {
      j["tags"] = Json::array();
      j["custom_fields"] = CustomFields(model, n, where);
      o.cf = j["custom_fields"];
    }
    Stamp(j, created);
    o.brief = BriefHead(path, o.id, name);
    o.brief["name"] = name;
    o.brief["slug"] = slug;
    if (color && path == "extras/tags") o.brief["color"] = j["color"];
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["slug"] = {slug};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

void WorldBuilder::BuildCustomFields(const Json& world) {
  Table& sets = T("extras/custom-field-choice-sets");
  sets.model = "extras.customfieldchoiceset";
  SetFilters(sets, {{"id", Int()}, {"name", Str()}, {"description", Str()}});
  Table& t = T("extras/custom-fields");
  t.model = "extras.customfield";
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"type", Str()},
                 {"label", Str()},
                 {"description", Str()},
                 {"group_name", Str()},
                 {"required", Bool()},
                 {"weight", Int()},
                 {prof.object_types() ? "object_type" : "content_types", Str()},
                 {"choice_set_id", Fk("extras/custom-field-choice-sets", "id")}});
  const Json* list = r.Arr(world, "custom_fields", "netbox");
  if (!list) return;
  std::vector<CfDef> defs;
  for (const auto& n : *list) {
    std::string where = "netbox.custom_fields";
    CfDef d;
    d.name = r.Str(n, "name", where);
    if (d.name.empty()) r.Fail(where, "name missing");
    d.type = r.Str(n, "type", where, "text");
    if (!kCfTypeLabels.count(d.type)) {
      // Recorded as the world's error; the field is left out so that building goes on to
      // report every other error too.
      r.Fail(where + "." + d.name, "unknown type " + d.type);
      continue;
    }
    d.label = r.Str(n, "label", where);
    d.description = r.Str(n, "description", where);
    d.group_name = r.Str(n, "group_name", where);
    d.filter_logic = r.Str(n, "filter_logic", where, "loose");
    d.object_types = r.StrList(n, "object_types", where);
    d.weight = static_cast<int>(r.Int(n, "weight", where, 100));
    d.required = r.Bool(n, "required", where, false);
    if (auto it = n.find("default"); it != n.end()) d.default_value = *it;
    if (const Json* ch = r.Arr(n, "choices", where)) {
      for (const auto& c : *ch) {
        if (c.is_string()) {
          d.choices.emplace_back(c.get<std::string>(), c.get<std::string>());
        } else if (c.is_array() && c.size() == 2 && c[0].is_string() && c[1].is_string()) {
          d.choices.emplace_back(c[0].get<std::string>(), c[1].get<std::string>());
        } else {
          r.Fail(where + "." + d.name + ".choices", "expected strings or [value, label]");
        }
      }
    }
    defs.push_back(std::move(d));
  }
  std::stable_sort(defs.begin(), defs.end(), [](const CfDef& a, const CfDef& b) {
    if (a.group_name != b.group_name) return a.group_name < b.group_name;
    if (a.weight != b.weight) return a.weight < b.weight;
    return a.name < b.name;
  });
  for (auto& d : defs) {
    std::string where = "netbox.custom_fields." + d.name;
    NbObj set_obj;
    if (prof.choice_set() && (d.type == "select" || d.type == "multiselect")) {
      set_obj.id = sets.next_id++;
      std::string set_name = d.name + " choices";
      Json s = Head(sets.path, set_obj.id, set_name);
      s["name"] = set_name;
      s["description"] = "";
      s["base_choices"] = nullptr;
      Json extra = Json::array();
      for (const auto& [v, l] : d.choices) extra.push_back(Json::array({v, l}));
      s["extra_choices"] = extra;
      s["order_alphabetically"] = false;
      s["choices_count"] = d.choices.size();
      Stamp(s, created);
      set_obj.brief = BriefHead(sets.path, set_obj.id, set_name);
      set_obj.brief["name"] = set_name;
      if (prof.brief_description()) set_obj.brief["description"] = "";
      set_obj.brief["choices_count"] = d.choices.size();
      set_obj.attrs["id"] = {std::to_string(set_obj.id)};
      set_obj.attrs["name"] = {set_name};
      set_obj.attrs["description"] = {""};
      set_obj.full = std::move(s);
      d.choice_set_id = set_obj.id;
      Add(sets, std::move(set_obj));
    }
    NbObj o;
    o.id = t.next_id++;
    d.id = o.id;
    o.key = d.name;
    Json j = Head(t.path, o.id, d.label.empty() ? d.name : d.label);
    j[prof.object_types() ? "object_types" : "content_types"] = d.object_types;
    j["type"] = Labeled(d.type, kCfTypeLabels.at(d.type));
    if (prof.object_types()) {
      j["related_object_type"] = nullptr;
    } else {
      j["object_type"] = nullptr;
    }
    j["data_type"] = kCfDataTypes.at(d.type);
    j["name"] = d.name;
    j["label"] = d.label;
    j["group_name"] = d.group_name;
    j["description"] = d.description;
    j["required"] = d.required;
    if (prof.AtLeast(4, 1)) j["unique"] = false;
    j["search_weight"] = 1000;
    j["filter_logic"] = Labeled(d.filter_logic, d.filter_logic == "loose"   ? "Loose"
                                                : d.filter_logic == "exact" ? "Exact"
                                                                            : "Disabled");
    if (prof.AtLeast(3, 6)) {
      j["ui_visible"] = Labeled("always", "Always");
      j["ui_editable"] = Labeled("yes", "Yes");
    } else {
      j["ui_visibility"] = Labeled("read-write", "Read/write");
    }
    j["is_cloneable"] = false;
    j["default"] = d.default_value;
    j["weight"] = d.weight;
    j["validation_minimum"] = nullptr;
    j["validation_maximum"] = nullptr;
    j["validation_regex"] = "";
    if (prof.choice_set()) {
      j["choice_set"] =
          d.choice_set_id ? sets.objs[sets.by_id[d.choice_set_id]].brief : Json(nullptr);
      j["comments"] = "";
    } else {
      Json ch = Json::array();
      for (const auto& [v, l] : d.choices) ch.push_back(v);
      j["choices"] = ch;
    }
    Stamp(j, created);
    o.brief = BriefHead(t.path, o.id, d.name);
    o.brief["name"] = d.name;
    if (prof.brief_description()) o.brief["description"] = d.description;
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {d.name};
    o.attrs["type"] = {d.type};
    o.attrs["label"] = {d.label};
    o.attrs["description"] = {d.description};
    o.attrs["group_name"] = {d.group_name};
    o.attrs["required"] = {d.required ? "true" : "false"};
    o.attrs["weight"] = {std::to_string(d.weight)};
    o.attrs[prof.object_types() ? "object_type" : "content_types"] = d.object_types;
    o.attrs["choice_set_id"] = {d.choice_set_id ? std::to_string(d.choice_set_id) : "null"};
    o.full = std::move(j);
    Add(t, std::move(o));
  }
  cfs = defs;
}

// Site/region/group/tenant filter attributes that devices, VMs and prefixes share.
void WorldBuilder::SiteAttrs(const NbObj* site, Attrs& a) {
  a["site"] = KeyAttr(site);
  a["site_id"] = IdAttr(site);
  a["region"] = AttrOf(site, "region");
  a["region_id"] = AttrOf(site, "region_id");
  a["site_group"] = AttrOf(site, "group");
  a["site_group_id"] = AttrOf(site, "group_id");
}

void WorldBuilder::TenantAttrs(const NbObj* tenant, Attrs& a) {
  a["tenant"] = KeyAttr(tenant);
  a["tenant_id"] = IdAttr(tenant);
  a["tenant_group"] = AttrOf(tenant, "group");
  a["tenant_group_id"] = AttrOf(tenant, "group_id");
}

void WorldBuilder::LocationFilters(Table& t) {
  SetFilters(t, {{"site", Fk("dcim/sites", "slug")},
                 {"site_id", Fk("dcim/sites", "id")},
                 {"region", Fk("dcim/regions", "slug")},
                 {"region_id", Fk("dcim/regions", "id")},
                 {"site_group", Fk("dcim/site-groups", "slug")},
                 {"site_group_id", Fk("dcim/site-groups", "id")}});
}

void WorldBuilder::TenantFilters(Table& t) {
  SetFilters(t, {{"tenant", Fk("tenancy/tenants", "slug")},
                 {"tenant_id", Fk("tenancy/tenants", "id")},
                 {"tenant_group", Fk("tenancy/tenant-groups", "slug")},
                 {"tenant_group_id", Fk("tenancy/tenant-groups", "id")}});
}

void WorldBuilder::BuildTenants(const Json& world) {
  Table& t = T("tenancy/tenants");
  t.model = "tenancy.tenant";
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"slug", Str()},
                 {"description", Str()},
                 {"group", Fk("tenancy/tenant-groups", "slug")},
                 {"group_id", Fk("tenancy/tenant-groups", "id")},
                 {"tag", Fk("extras/tags", "slug")}});
  const Json* list = r.Arr(world, "tenants", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.tenants";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    if (name.empty()) r.Fail(where, "name missing");
    std::string slug = r.Str(n, "slug", where, Slugify(name));
    o.key = slug;
    NbObj* group = Ref("tenancy/tenant-groups", n, "group", where);
    Json j = Head(t.path, o.id, name);
    j["name"] = name;
    j["slug"] = slug;
    j["group"] = BriefOf(group);
    j["description"] = r.Str(n, "description", where);
    j["comments"] = "";
    j["tags"] = TagsOf(n, where, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, n, where);
    o.cf = j["custom_fields"];
    Stamp(j, created);
    for (const char* c :
         {"circuit_count", "device_count", "ipaddress_count", "prefix_count", "rack_count",
          "site_count", "virtualmachine_count", "vlan_count", "vrf_count", "cluster_count"}) {
      j[c] = 0;
    }
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["name"] = name;
    o.brief["slug"] = slug;
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["slug"] = {slug};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["group"] = AttrOf(group, "ancestor");
    o.attrs["group_id"] = AttrOf(group, "ancestor_id");
    Bump(group, "tenant_count");
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

void WorldBuilder::BuildSites(const Json& world) {
  Table& t = T("dcim/sites");
  t.model = "dcim.site";
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"slug", Str()},
                 {"facility", Str()},
                 {"description", Str()},
                 {"status", Choice({"planned", "staging", "active", "decommissioning", "retired"})},
                 {"region", Fk("dcim/regions", "slug")},
                 {"region_id", Fk("dcim/regions", "id")},
                 {"group", Fk("dcim/site-groups", "slug")},
                 {"group_id", Fk("dcim/site-groups", "id")},
                 {"tag", Fk("extras/tags", "slug")}});
  TenantFilters(t);
  const Json* list = r.Arr(world, "sites", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.sites";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    if (name.empty()) r.Fail(where, "name missing");
    std::string slug = r.Str(n, "slug", where, Slugify(name));
    o.key = slug;
    NbObj* region = Ref("dcim/regions", n, "region", where);
    NbObj* group = Ref("dcim/site-groups", n, "group", where);
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    std::string status = r.Str(n, "status", where, "active");
    Json j = Head(t.path, o.id, name);
    j["name"] = name;
    j["slug"] = slug;
    j["status"] = StatusJson(status);
    j["region"] = BriefOf(region);
    j["group"] = BriefOf(group);
    j["tenant"] = BriefOf(tenant);
    j["facility"] = r.Str(n, "facility", where);
    j["time_zone"] =
        r.Str(n, "time_zone", where).empty() ? Json(nullptr) : Json(r.Str(n, "time_zone", where));
    j["description"] = r.Str(n, "description", where);
    j["physical_address"] = r.Str(n, "physical_address", where);
    j["shipping_address"] = "";
    j["latitude"] = nullptr;
    j["longitude"] = nullptr;
    j["comments"] = "";
    j["asns"] = Json::array();
    j["tags"] = TagsOf(n, where, &o.attrs);
    j["custom_fields"] = CustomFields(t.model, n, where);
    o.cf = j["custom_fields"];
    Stamp(j, created);
    for (const char* c : {"circuit_count", "device_count", "prefix_count", "rack_count",
                          "virtualmachine_count", "vlan_count"}) {
      j[c] = 0;
    }
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["name"] = name;
    o.brief["slug"] = slug;
    if (prof.brief_description()) o.brief["description"] = j["description"];
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["slug"] = {slug};
    o.attrs["facility"] = {j["facility"].get<std::string>()};
    o.attrs["description"] = {j["description"].get<std::string>()};
    o.attrs["status"] = {status};
    o.attrs["region"] = AttrOf(region, "ancestor");
    o.attrs["region_id"] = AttrOf(region, "ancestor_id");
    o.attrs["group"] = AttrOf(group, "ancestor");
    o.attrs["group_id"] = AttrOf(group, "ancestor_id");
    TenantAttrs(tenant, o.attrs);
    if (!kStatusLabels.count(status)) r.Fail(where + "." + name, "unknown status " + status);
    for (NbObj* node : {region, group}) {
      Bump(node, "site_count");
    }
    Bump(tenant, "site_count");
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

void WorldBuilder::BuildDeviceTypes(const Json& world) {
  Table& t = T("dcim/device-types");
  t.model = "dcim.devicetype";
  SetFilters(t, {{"id", Int()},
                 {"model", Str()},
                 {"slug", Str()},
                 {"manufacturer", Fk("dcim/manufacturers", "slug")},
                 {"manufacturer_id", Fk("dcim/manufacturers", "id")}});
  const Json* list = r.Arr(world, "device_types", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.device_types";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string model = r.Str(n, "model", where);
    if (model.empty()) r.Fail(where, "model missing");
    std::string slug = r.Str(n, "slug", where, Slugify(model));
    o.key = slug;
    NbObj* mfr = Ref("dcim/manufacturers", n, "manufacturer", where);
    if (!mfr) r.Fail(where + "." + model, "manufacturer missing");
    Json j = Head(t.path, o.id, model);
    j["manufacturer"] = BriefOf(mfr);
    j["default_platform"] = nullptr;
    j["model"] = model;
    j["slug"] = slug;
    j["part_number"] = r.Str(n, "part_number", where);
    j["u_height"] = prof.decimals() ? Json(1.0) : Json(1);
    j["is_full_depth"] = true;
    j["airflow"] = nullptr;
    j["description"] = "";
    j["comments"] = "";
    j["tags"] = Json::array();
    j["custom_fields"] = CustomFields(t.model, n, where);
    Stamp(j, created);
    j["device_count"] = 0;
    o.brief = BriefHead(t.path, o.id, model);
    o.brief["manufacturer"] = BriefOf(mfr);
    o.brief["model"] = model;
    o.brief["slug"] = slug;
    if (prof.brief_description()) o.brief["description"] = "";
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["model"] = {model};
    o.attrs["slug"] = {slug};
    o.attrs["manufacturer"] = KeyAttr(mfr);
    o.attrs["manufacturer_id"] = IdAttr(mfr);
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

void WorldBuilder::BuildRacks(const Json& world) {
  Table& t = T("dcim/racks");
  t.model = "dcim.rack";
  SetFilters(t, {{"id", Int()}, {"name", Str()}, {"description", Str()}});
  LocationFilters(t);
  const Json* list = r.Arr(world, "racks", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.racks";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    NbObj* site = Ref("dcim/sites", n, "site", where);
    if (!site) r.Fail(where + "." + name, "site missing");
    o.key = name;
    Json j = Head(t.path, o.id, name);
    j["name"] = name;
    j["facility_id"] = nullptr;
    j["site"] = BriefOf(site);
    j["location"] = nullptr;
    j["tenant"] = nullptr;
    j["status"] = StatusJson("active");
    j["role"] = nullptr;
    j["serial"] = "";
    j["asset_tag"] = nullptr;
    j["u_height"] = 42;
    j["description"] = "";
    j["comments"] = "";
    j["tags"] = Json::array();
    j["custom_fields"] = CustomFields(t.model, n, where);
    Stamp(j, created);
    j["device_count"] = 0;
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["name"] = name;
    if (prof.brief_description()) o.brief["description"] = "";
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["description"] = {""};
    SiteAttrs(site, o.attrs);
    Bump(site, "rack_count");
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

void WorldBuilder::BuildClusters(const Json& world) {
  Table& t = T("virtualization/clusters");
  t.model = "virtualization.cluster";
  SetFilters(t, {{"id", Int()},
                 {"name", Str()},
                 {"description", Str()},
                 {"type", Fk("virtualization/cluster-types", "slug")},
                 {"type_id", Fk("virtualization/cluster-types", "id")}});
  LocationFilters(t);
  TenantFilters(t);
  const Json* list = r.Arr(world, "clusters", "netbox");
  if (!list) return;
  for (const auto& n : *list) {
    std::string where = "netbox.clusters";
    NbObj o;
    o.id = TakeId(t, n, where);
    std::string name = r.Str(n, "name", where);
    o.key = name;
    NbObj* type = Ref("virtualization/cluster-types", n, "type", where);
    if (!type) r.Fail(where + "." + name, "type missing");
    NbObj* site = Ref("dcim/sites", n, "site", where);
    NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
    Json j = Head(t.path, o.id, name);
    j["name"] = name;
    j["type"] = BriefOf(type);
    j["group"] = nullptr;
    j["status"] = StatusJson("active");
    j["tenant"] = BriefOf(tenant);
    if (prof.prefix_scope()) {
      j["scope_type"] = site ? Json("dcim.site") : Json(nullptr);
      j["scope_id"] = site ? Json(site->id) : Json(nullptr);
      j["scope"] = BriefOf(site);
    } else {
      j["site"] = BriefOf(site);
    }
    j["description"] = "";
    j["comments"] = "";
    j["tags"] = Json::array();
    j["custom_fields"] = CustomFields(t.model, n, where);
    Stamp(j, created);
    j["device_count"] = 0;
    j["virtualmachine_count"] = 0;
    o.brief = BriefHead(t.path, o.id, name);
    o.brief["name"] = name;
    if (prof.brief_description()) o.brief["description"] = "";
    o.attrs["id"] = {std::to_string(o.id)};
    o.attrs["name"] = {name};
    o.attrs["description"] = {""};
    o.attrs["type"] = KeyAttr(type);
    o.attrs["type_id"] = IdAttr(type);
    SiteAttrs(site, o.attrs);
    TenantAttrs(tenant, o.attrs);
    o.full = std::move(j);
    Add(t, std::move(o));
  }
}

void WorldBuilder::Finish() {
  for (auto& [path, t] : tables) IndexTable(t);
}

bool WorldBuilder::Build(const Json& world) {
  created = Rfc3339Micro(Clock::now());
  BuildSimple("extras/tags", "extras.tag", world, "tags", true, false);
  BuildCustomFields(world);
  BuildTree("dcim/regions", "dcim.region", world, "regions", "site_count");
  BuildTree("dcim/site-groups", "dcim.sitegroup", world, "site_groups", "site_count");
  BuildTree("tenancy/tenant-groups", "tenancy.tenantgroup", world, "tenant_groups", "tenant_count");
  BuildTenants(world);
  BuildSimple("dcim/manufacturers", "dcim.manufacturer", world, "manufacturers", false);
  BuildSimple("dcim/device-roles", "dcim.devicerole", world, "device_roles", true);
  BuildSimple("dcim/platforms", "dcim.platform", world, "platforms", false);
  BuildSimple("virtualization/cluster-types", "virtualization.clustertype", world, "cluster_types",
              false);
  BuildSimple("ipam/roles", "ipam.role", world, "ip_roles", false);
  BuildDeviceTypes(world);
  BuildSites(world);
  BuildRacks(world);
  BuildClusters(world);
  BuildVrfs(world);
  BuildVlans(world);
  BuildPrefixes(world);
  BuildDevices(world);
  BuildVms(world);
  BuildAddresses();
  ResolvePrimaries("dcim/devices", world, "devices", "device");
  ResolvePrimaries("virtualization/virtual-machines", world, "virtual_machines", "virtual_machine");
  if (!r.Ok()) return false;
  Finish();
  return true;
}

void IndexTable(Table& t) {
  for (size_t i = 0; i < t.objs.size(); ++i) {
    NbObj& o = t.objs[i];
    o.full_text = o.full.dump();
    o.brief_text = o.brief.dump();
    for (const auto& [k, vals] : o.attrs) {
      for (const auto& v : vals) t.index[k][v].push_back(i);
    }
  }
}

bool BuildWorld(const Json& netbox, World* out, std::string* err) {
  World& s = *out;
  const Json empty = Json::object();
  const Json& w = netbox.is_object() ? netbox : empty;
  WorldReader r;
  s.version = r.Str(w, "version", "netbox", s.version);
  if (sscanf(s.version.c_str(), "%d.%d", &s.prof.major, &s.prof.minor) != 2) {
    r.Fail("netbox.version", "expected major.minor[.patch]");
  }
  s.tokens = r.StrList(w, "tokens", "netbox");
  std::string token = r.Str(w, "token", "netbox");
  if (!token.empty()) s.tokens.insert(s.tokens.begin(), token);
  // NetBox 4.5 and later create v2 tokens ("nbt_<key>.<token>", a 12-character key);
  // earlier versions know only v1 tokens (40 hexadecimal characters).
  const bool v2_known = s.prof.AtLeast(4, 5);
  if (s.tokens.empty()) {
    s.tokens.push_back(v2_known ? "nbt_" + RandomAlnum(12) + "." + RandomAlnum(40) : RandomHex(20));
  }
  for (const auto& t : s.tokens) {
    if (t.rfind("nbt_", 0) != 0) continue;
    const auto dot = t.find('.');
    if (!v2_known) {
      r.Fail("netbox.tokens", "a v2 token (nbt_<key>.<token>) needs version 4.5 or later");
    } else if (dot == std::string::npos || dot == 4 || dot + 1 == t.size()) {
      r.Fail("netbox.tokens", "a v2 token is nbt_<key>.<token>, both parts non-empty");
    }
  }
  s.base_path = r.Str(w, "base_path", "netbox");
  s.link_base = r.Str(w, "link_base", "netbox");
  s.next_link_base = r.Str(w, "next_link_base", "netbox");
  while (!s.base_path.empty() && s.base_path.back() == '/') s.base_path.pop_back();
  if (!s.base_path.empty() && s.base_path[0] != '/') s.base_path = "/" + s.base_path;
  s.page_size = static_cast<int>(r.Int(w, "page_size", "netbox", 50));
  s.max_page_size = static_cast<int>(r.Int(w, "max_page_size", "netbox", 1000));
  s.prefer_ipv4 = r.Bool(w, "prefer_ipv4", "netbox", false);
  s.login_required = r.Bool(w, "login_required", "netbox", true);
  if (s.page_size <= 0 || s.max_page_size < s.page_size)
    r.Fail("netbox.page_size", "must be 1..max_page_size");
  if (r.Ok()) WorldBuilder(s, r).Build(w);
  if (!r.Ok()) {
    *err = r.err;
    return false;
  }
  return true;
}

}  // namespace pillarwell::sim::netbox
