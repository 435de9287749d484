#include "netbox_sim.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "net.hpp"
#include "world_reader.hpp"

namespace pillarwell::sim {
namespace {

// Stands for "http://<Host of the request><base path>" inside pre-rendered objects.
const std::string kBase = "__PWSIM_NETBOX_BASE__";

using Attrs = std::map<std::string, std::vector<std::string>>;

enum class FKind { kString, kInt, kFk, kChoice, kBool };

struct FilterSpec {
  FKind kind = FKind::kString;
  std::string table;                 // kFk: referenced endpoint
  std::string key;                   // kFk: "slug", "id" or "name"
  std::vector<std::string> choices;  // kChoice
};

struct NbObj {
  int64_t id = 0;
  Json full;
  Json brief;
  std::string full_text;
  std::string brief_text;
  Attrs attrs;
  Json cf = Json::object();
  std::optional<IpNet> net;  // prefixes and addresses
  std::string key;           // slug or name used by world references
};

struct Table {
  std::string path;   // "dcim/devices"
  std::string model;  // "dcim.device"
  std::vector<NbObj> objs;
  std::unordered_map<int64_t, size_t> by_id;
  std::map<std::string, size_t> by_key;
  std::map<std::string, FilterSpec> filters;
  std::map<std::string, std::unordered_map<std::string, std::vector<size_t>>> index;
  int64_t next_id = 1;
  bool search_ipnet = false;  // prefixes / ip-addresses
};

struct CfDef {
  int64_t id = 0;
  std::string name, type, label, description, group_name, filter_logic = "loose";
  std::vector<std::string> object_types;
  std::vector<std::pair<std::string, std::string>> choices;
  Json default_value = nullptr;
  int weight = 100;
  bool required = false;
  int64_t choice_set_id = 0;
};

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

// Python's urllib.parse.quote_plus.
std::string QuotePlus(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

bool ParseBoolParam(const std::string& v, bool* out) {
  std::string l = ToLower(v);
  if (l == "true" || l == "1") {
    *out = true;
    return true;
  }
  if (l == "false" || l == "0") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& v, int64_t* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = n;
  return true;
}

std::string Lower(const std::string& s) { return ToLower(s); }

bool StrLookup(const std::string& lookup, const std::string& have, const std::string& want) {
  if (lookup.empty() || lookup == "n") return have == want;
  std::string h = Lower(have), w = Lower(want);
  if (lookup == "ic" || lookup == "nic") return h.find(w) != std::string::npos;
  if (lookup == "ie" || lookup == "nie") return h == w;
  if (lookup == "isw" || lookup == "nisw") return StartsWith(h, w);
  if (lookup == "iew" || lookup == "niew") return EndsWith(h, w);
  return false;
}

bool NegatedLookup(const std::string& lookup) {
  return lookup == "n" || lookup == "nic" || lookup == "nie" || lookup == "nisw" ||
         lookup == "niew";
}

const std::set<std::string> kStrLookups = {"n",   "ic",   "nic", "ie",   "nie",
                                           "isw", "nisw", "iew", "niew", "empty"};
const std::set<std::string> kIntLookups = {"n", "gt", "gte", "lt", "lte"};

struct Profile {
  int major = 4, minor = 1;
  bool AtLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
  bool display_name() const { return !AtLeast(3, 0); }
  bool choice_set() const { return AtLeast(3, 6); }
  bool object_types() const { return AtLeast(4, 0); }
  bool role_key() const { return AtLeast(3, 6); }
  bool device_role_key() const { return !AtLeast(4, 0); }
  bool prefix_scope() const { return AtLeast(4, 2); }
  bool decimals() const { return AtLeast(3, 0); }
  bool brief_description() const { return AtLeast(4, 0); }
  bool display_url() const { return AtLeast(4, 1); }
};

}  // namespace

struct NetBoxSim::Impl {
  Profile prof;
  std::string version = "4.1.11";
  std::vector<std::string> tokens;
  std::string base_path;
  // Scheme and authority written into links instead of the request's own ("" = the
  // request's Host): `link_base` for every link, `next_link_base` for next/previous only.
  // For clients that must not follow links to another server.
  mutable std::mutex links_mu;
  std::string link_base;
  std::string next_link_base;
  int page_size = 50;
  int max_page_size = 1000;
  bool prefer_ipv4 = false;
  bool login_required = true;
  std::string created;
  std::map<std::string, Table> tables;
  std::vector<CfDef> cfs;
  WorldReader r;

  // ---------- building ----------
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
  Json Head(const std::string& path, int64_t id, const std::string& display) const {
    Json j;
    j["id"] = id;
    j["url"] = Url(path, id);
    if (prof.display_url()) j["display_url"] = DisplayUrl(path, id);
    j["display"] = display;
    if (prof.display_name()) j["display_name"] = display;
    return j;
  }
  Json BriefHead(const std::string& path, int64_t id, const std::string& display) const {
    Json j;
    j["id"] = id;
    j["url"] = Url(path, id);
    j["display"] = display;
    if (prof.display_name()) j["display_name"] = display;
    return j;
  }

  int64_t TakeId(Table& t, const Json& in, const std::string& where) {
    int64_t id = r.Int(in, "id", where, 0);
    if (id <= 0) id = t.next_id;
    if (t.by_id.count(id)) {
      r.Fail(where, "duplicate id " + std::to_string(id));
      return 0;
    }
    t.next_id = std::max(t.next_id, id + 1);
    return id;
  }

  NbObj& Add(Table& t, NbObj obj) {
    t.by_id[obj.id] = t.objs.size();
    if (!obj.key.empty()) {
      if (t.by_key.count(obj.key)) r.Fail(t.path, "duplicate name/slug " + obj.key);
      t.by_key[obj.key] = t.objs.size();
    }
    t.objs.push_back(std::move(obj));
    return t.objs.back();
  }

  // Looks a world reference up (slug or name); nullptr with an error when missing.
  NbObj* Ref(const std::string& path, const Json& in, const std::string& key,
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

  Json BriefOf(const NbObj* o) const { return o ? o->brief : Json(nullptr); }

  Json TagsOf(const Json& in, const std::string& where, Attrs* attrs) {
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

  Json CustomFields(const std::string& model, const Json& in, const std::string& where) {
    Json values = Json::object();
    const Json* given = r.Obj(in, "custom_fields", where);
    std::set<std::string> known;
    for (const auto& cf : cfs) {
      if (std::find(cf.object_types.begin(), cf.object_types.end(), model) ==
          cf.object_types.end()) {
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
  void BuildSimple(const std::string& path, const std::string& model, const Json& world,
                   const std::string& key, bool color, bool with_cf = true) {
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

  void BuildCustomFields(const Json& world) {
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
      if (!kCfTypeLabels.count(d.type)) r.Fail(where + "." + d.name, "unknown type " + d.type);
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
  void SiteAttrs(const NbObj* site, Attrs& a) {
    a["site"] = KeyAttr(site);
    a["site_id"] = IdAttr(site);
    a["region"] = AttrOf(site, "region");
    a["region_id"] = AttrOf(site, "region_id");
    a["site_group"] = AttrOf(site, "group");
    a["site_group_id"] = AttrOf(site, "group_id");
  }
  void TenantAttrs(const NbObj* tenant, Attrs& a) {
    a["tenant"] = KeyAttr(tenant);
    a["tenant_id"] = IdAttr(tenant);
    a["tenant_group"] = AttrOf(tenant, "group");
    a["tenant_group_id"] = AttrOf(tenant, "group_id");
  }
  void LocationFilters(Table& t) {
    SetFilters(t, {{"site", Fk("dcim/sites", "slug")},
                   {"site_id", Fk("dcim/sites", "id")},
                   {"region", Fk("dcim/regions", "slug")},
                   {"region_id", Fk("dcim/regions", "id")},
                   {"site_group", Fk("dcim/site-groups", "slug")},
                   {"site_group_id", Fk("dcim/site-groups", "id")}});
  }
  void TenantFilters(Table& t) {
    SetFilters(t, {{"tenant", Fk("tenancy/tenants", "slug")},
                   {"tenant_id", Fk("tenancy/tenants", "id")},
                   {"tenant_group", Fk("tenancy/tenant-groups", "slug")},
                   {"tenant_group_id", Fk("tenancy/tenant-groups", "id")}});
  }

  void BuildTenants(const Json& world) {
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

  void BuildSites(const Json& world) {
    Table& t = T("dcim/sites");
    t.model = "dcim.site";
    SetFilters(t,
               {{"id", Int()},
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

  void BuildDeviceTypes(const Json& world) {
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

  void BuildRacks(const Json& world) {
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

  void BuildClusters(const Json& world) {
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

  void BuildVrfs(const Json& world) {
    Table& t = T("ipam/vrfs");
    t.model = "ipam.vrf";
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
      o.key = name;
      NbObj* tenant = Ref("tenancy/tenants", n, "tenant", where);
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
      j["ipaddress_count"] = 0;
      j["prefix_count"] = 0;
      o.brief = BriefHead(t.path, o.id, display);
      o.brief["name"] = name;
      o.brief["rd"] = j["rd"];
      if (prof.brief_description()) o.brief["description"] = "";
      o.attrs["id"] = {std::to_string(o.id)};
      o.attrs["name"] = {name};
      o.attrs["rd"] = {rd};
      o.attrs["description"] = {""};
      TenantAttrs(tenant, o.attrs);
      o.full = std::move(j);
      Add(t, std::move(o));
    }
  }

  void BuildVlans(const Json& world) {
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
      if (vid < 1 || vid > 4094) r.Fail(where, "vid must be 1..4094");
      std::string name = r.Str(n, "name", where, "VLAN" + std::to_string(vid));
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
      Bump(site, "vlan_count");
      o.full = std::move(j);
      Add(t, std::move(o));
    }
  }

  NbObj* VlanByVid(const Json& v, const std::string& where) {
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

  void BuildPrefixes(const Json& world) {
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
      o.cf = j["custom_fields"];
      Stamp(j, created);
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
      o.attrs["vrf"] = {vrf ? vrf->attrs.at("rd")[0] : "null"};
      o.attrs["vrf_id"] = IdAttr(vrf);
      o.attrs["vlan_id"] = IdAttr(vlan);
      o.attrs["vlan_vid"] = {vlan ? vlan->attrs.at("vid")[0] : "null"};
      o.attrs["role"] = KeyAttr(role);
      o.attrs["role_id"] = IdAttr(role);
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
        if (q.net->Contains(*p.net) && q.net->len < p.net->len) ++depth;
        if (p.net->Contains(*q.net) && p.net->len < q.net->len) ++children;
      }
      p.full["_depth"] = depth;
      p.full["children"] = children;
      p.brief["_depth"] = depth;
    }
  }

  struct PendingIp {
    Json spec;
    std::string where;
    bool vm;
    size_t iface;  // index in the interface table
  };
  std::vector<PendingIp> pending_ips;

  void AddInterfaces(bool vm, NbObj& owner, const Json& in, const std::string& where) {
    Table& t = T(vm ? "virtualization/interfaces" : "dcim/interfaces");
    const Json* list = r.Arr(in, "interfaces", where);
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
          if (NbObj* vl = VlanByVid(v, w + ".tagged_vlans")) tagged.push_back(vl->brief);
        }
      }
      NbObj* vrf = Ref("ipam/vrfs", n, "vrf", w);
      Json j = Head(t.path, o.id, name);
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
        auto tl = kIfaceTypes.find(type);
        j["type"] = Labeled(type, tl == kIfaceTypes.end() ? type : tl->second);
      }
      j["enabled"] = enabled;
      j["parent"] = nullptr;
      j["bridge"] = nullptr;
      if (!vm) j["lag"] = nullptr;
      j["mtu"] = mtu ? Json(mtu) : Json(nullptr);
      j["mac_address"] = mac.empty() ? Json(nullptr) : Json(mac);
      if (!vm) {
        j["speed"] = nullptr;
        j["duplex"] = nullptr;
        j["wwn"] = nullptr;
        j["mgmt_only"] = mgmt;
      }
      j["description"] = r.Str(n, "description", w);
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
        o.attrs["cluster_id"] = owner.attrs["cluster_id"];
      } else {
        o.attrs["device"] = {owner.key};
        o.attrs["device_id"] = {std::to_string(owner.id)};
        o.attrs["label"] = {j["label"].get<std::string>()};
        o.attrs["type"] = {type};
        o.attrs["mgmt_only"] = {mgmt ? "true" : "false"};
        o.attrs["kind"] = {type == "virtual" || type == "bridge" || type == "lag" ? "virtual"
                                                                                  : "physical"};
        o.attrs["site"] = owner.attrs["site"];
        o.attrs["site_id"] = owner.attrs["site_id"];
      }
      o.full = std::move(j);
      Add(t, std::move(o));  // no world key: interface names repeat across owners
      ++count;
      size_t index = t.objs.size() - 1;
      if (const Json* addrs = r.Arr(n, "addresses", w)) {
        for (const auto& a : *addrs)
          pending_ips.push_back(PendingIp{a, w + ".addresses", vm, index});
      }
    }
    owner.full["interface_count"] = count;
  }

  // A number that decimal-aware NetBox versions send with a fraction; null when absent.
  Json Decimal(const Json& n, const char* key, const std::string& where) {
    const Json* v = WorldReader::Get(n, key);
    if (!v) return nullptr;
    if (!v->is_number()) {
      r.Fail(where + "." + key, "expected a number");
      return nullptr;
    }
    return prof.decimals() ? Json(v->get<double>()) : Json(static_cast<int64_t>(v->get<double>()));
  }

  void BuildDevices(const Json& world) {
    Table& t = T("dcim/devices");
    t.model = "dcim.device";
    Table& ifaces = T("dcim/interfaces");
    ifaces.model = "dcim.interface";
    SetFilters(t, {{"id", Int()},
                   {"name", Str()},
                   {"serial", Str()},
                   {"asset_tag", Str()},
                   {"description", Str()},
                   {"status", Choice({"offline", "active", "planned", "staged", "failed",
                                      "inventory", "decommissioning"})},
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
    if (prof.role_key()) {
      SetFilters(t, {{"role", Fk("dcim/device-roles", "slug")},
                     {"role_id", Fk("dcim/device-roles", "id")}});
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
      j["config_context"] = n.contains("config_context") ? n["config_context"] : Json::object();
      j["local_context_data"] = n.value("local_context_data", Json(nullptr));
      j["tags"] = TagsOf(n, where, &o.attrs);
      j["custom_fields"] = CustomFields(t.model, n, where);
      o.cf = j["custom_fields"];
      Stamp(j, created);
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
      for (const char* k : {"role", "device_role"}) {
        o.attrs[k] = KeyAttr(role);
        o.attrs[std::string(k) + "_id"] = IdAttr(role);
      }
      o.attrs["platform"] = KeyAttr(platform);
      o.attrs["platform_id"] = IdAttr(platform);
      o.attrs["device_type"] = KeyAttr(dtype);
      o.attrs["device_type_id"] = IdAttr(dtype);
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
      NbObj& added = Add(t, std::move(o));
      AddInterfaces(false, added, n, where);
    }
  }

  void BuildVms(const Json& world) {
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

  void BuildAddresses() {
    Table& t = T("ipam/ip-addresses");
    t.model = "ipam.ipaddress";
    t.search_ipnet = true;
    SetFilters(t, {{"id", Int()},
                   {"dns_name", Str()},
                   {"description", Str()},
                   {"status", Choice({"active", "reserved", "deprecated", "dhcp", "slaac"})},
                   {"role", Choice({"loopback", "secondary", "anycast", "vip", "vrrp", "hsrp",
                                    "glbp", "carp"})},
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
      iface.full["count_ipaddresses"] = iface.full["count_ipaddresses"].get<int>() + 1;
      Bump(vrf, "ipaddress_count");
      o.full = std::move(j);
      Add(t, std::move(o));
    }
  }

  // Resolves "primary_ip4"/"primary_ip6" of devices and VMs to their interface addresses.
  void ResolvePrimaries(const std::string& path, const Json& world, const std::string& key,
                        const std::string& owner_attr) {
    Table& t = T(path);
    Table& ips = T("ipam/ip-addresses");
    const Json* list = r.Arr(world, key, "netbox");
    if (!list) return;
    std::unordered_map<std::string, std::vector<const NbObj*>> by_owner;
    for (const auto& ip : ips.objs) by_owner[ip.attrs.at(owner_attr + "_id")[0]].push_back(&ip);
    size_t i = 0;
    for (const auto& n : *list) {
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
        if (!found || found->net->family != fam) {
          r.Fail("netbox." + key + "." + o.key,
                 "primary address " + want + " is not on its interfaces");
          continue;
        }
        (fam == 4 ? p4 : p6) = found->brief;
      }
      o.full["primary_ip4"] = p4;
      o.full["primary_ip6"] = p6;
      o.full["primary_ip"] = prefer_ipv4 ? (p4.is_null() ? p6 : p4) : (p6.is_null() ? p4 : p6);
      o.attrs["has_primary_ip"] = {p4.is_null() && p6.is_null() ? "false" : "true"};
    }
  }

  void Finish() {
    for (auto& [path, t] : tables) {
      for (size_t i = 0; i < t.objs.size(); ++i) {
        NbObj& o = t.objs[i];
        o.full_text = o.full.dump();
        o.brief_text = o.brief.dump();
        for (const auto& [k, vals] : o.attrs) {
          for (const auto& v : vals) t.index[k][v].push_back(i);
        }
      }
    }
  }

  bool Build(const Json& world) {
    created = Rfc3339Micro(Clock::now());
    BuildSimple("extras/tags", "extras.tag", world, "tags", true, false);
    BuildCustomFields(world);
    BuildTree("dcim/regions", "dcim.region", world, "regions", "site_count");
    BuildTree("dcim/site-groups", "dcim.sitegroup", world, "site_groups", "site_count");
    BuildTree("tenancy/tenant-groups", "tenancy.tenantgroup", world, "tenant_groups",
              "tenant_count");
    BuildTenants(world);
    BuildSimple("dcim/manufacturers", "dcim.manufacturer", world, "manufacturers", false);
    BuildSimple("dcim/device-roles", "dcim.devicerole", world, "device_roles", true);
    BuildSimple("dcim/platforms", "dcim.platform", world, "platforms", false);
    BuildSimple("virtualization/cluster-types", "virtualization.clustertype", world,
                "cluster_types", false);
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
    ResolvePrimaries("virtualization/virtual-machines", world, "virtual_machines",
                     "virtual_machine");
    if (!r.Ok()) return false;
    Finish();
    return true;
  }

  // ---------- serving ----------
  std::string BaseFor(const HttpRequest& req) const {
    {
      std::lock_guard lock(links_mu);
      if (!link_base.empty()) return link_base + base_path;
    }
    std::string host = req.host.empty() ? "127.0.0.1" : req.host;
    return "http://" + host + base_path;
  }

  std::string NextBase(const std::string& base) const {
    std::lock_guard lock(links_mu);
    return next_link_base.empty() ? base : next_link_base + base_path;
  }

  void Detail(HttpResponse& res, const std::string& body_text, const std::string& base) const {
    std::string out = body_text;
    ReplaceAll(out, kBase, base);
    res.Json(200, std::move(out));
  }

  void Reply(HttpResponse& res, int status, const Json& j) const { res.Json(status, j.dump()); }

  static Json DetailError(const std::string& msg) { return Json{{"detail", msg}}; }

  // Applies one filter parameter to an object. "" = matched; otherwise `bad` names an
  // invalid value (400).
  bool Matches(const Table& t, const NbObj& o, const std::string& param,
               const std::vector<std::string>& values, std::string* bad) const;

  std::string PageLink(const std::string& base, const std::string& path, const QueryParams& query,
                       int limit, int offset, bool with_offset) const {
    std::map<std::string, std::vector<std::string>> params;
    for (const auto& [k, v] : query) {
      if (k == "limit" || k == "offset") continue;
      params[k].push_back(v);
    }
    params["limit"] = {std::to_string(limit)};
    if (with_offset) params["offset"] = {std::to_string(offset)};
    std::string q;
    for (const auto& [k, vs] : params) {
      for (const auto& v : vs) {
        if (!q.empty()) q += "&";
        q += QuotePlus(k) + "=" + QuotePlus(v);
      }
    }
    return base + "/api/" + path + "/?" + q;
  }

  void List(const Table& t, const HttpRequest& req, HttpResponse& res,
            const std::string& base) const;
};

bool NetBoxSim::Impl::Matches(const Table& t, const NbObj& o, const std::string& param,
                              const std::vector<std::string>& values, std::string* bad) const {
  // Custom fields.
  if (StartsWith(param, "cf_")) {
    std::string name = param.substr(3);
    const CfDef* def = nullptr;
    for (const auto& c : cfs) {
      if (c.name == name) def = &c;
    }
    if (!def || !o.cf.contains(name) || def->filter_logic == "disabled") return true;
    const Json& v = o.cf[name];
    for (const auto& want : values) {
      if (want == "null" && v.is_null()) return true;
      if (v.is_null()) continue;
      if (def->type == "multiselect") {
        for (const auto& e : v) {
          if (e.is_string() && e.get<std::string>() == want) return true;
        }
      } else if (def->type == "boolean") {
        bool b;
        if (ParseBoolParam(want, &b) && v.is_boolean() && v.get<bool>() == b) return true;
      } else if (v.is_string()) {
        const std::string have = v.get<std::string>();
        bool loose = def->filter_logic == "loose" &&
                     (def->type == "text" || def->type == "longtext" || def->type == "url");
        if (loose ? Lower(have).find(Lower(want)) != std::string::npos : have == want) return true;
      } else if (v.is_number()) {
        char* end = nullptr;
        double d = strtod(want.c_str(), &end);
        if (*end == '\0' && d == v.get<double>()) return true;
      }
    }
    return false;
  }
  // Network filters of prefixes and addresses.
  if (t.search_ipnet) {
    if (param == "family") {
      for (const auto& v : values) {
        if (v == std::to_string(o.net->family)) return true;
      }
      return false;
    }
    if (param == "mask_length") {
      for (const auto& v : values) {
        if (v == std::to_string(o.net->len)) return true;
      }
      return false;
    }
    if (t.path == "ipam/prefixes" && (param == "prefix" || param == "contains" ||
                                      param == "within" || param == "within_include")) {
      for (const auto& v : values) {
        auto q = ParseIpNet(v);
        if (!q) continue;  // NetBox answers an empty list for unparsable values
        if (param == "prefix") {
          if (v.find('/') != std::string::npos && o.net->SameNetwork(q->Network())) return true;
        } else if (param == "contains") {
          if (o.net->Contains(v.find('/') == std::string::npos ? *q : q->Network())) return true;
        } else if (param == "within") {
          if (q->Contains(*o.net) && q->len < o.net->len) return true;
        } else if (q->Contains(*o.net)) {
          return true;
        }
      }
      return false;
    }
    if (t.path == "ipam/ip-addresses" && (param == "address" || param == "parent")) {
      for (const auto& v : values) {
        auto q = ParseIpNet(v);
        if (!q) continue;
        if (param == "parent") {
          IpNet host = *o.net;
          host.len = host.Bits();
          if (q->Network().Contains(host)) return true;
        } else if (o.net->addr == q->addr && o.net->family == q->family &&
                   (v.find('/') == std::string::npos || o.net->len == q->len)) {
          return true;
        }
      }
      return false;
    }
  }
  if (param == "q") {
    for (const auto& v : values) {
      std::string w = Lower(v);
      for (const char* k : {"name", "serial", "description", "slug", "model", "dns_name"}) {
        auto it = o.attrs.find(k);
        if (it == o.attrs.end()) continue;
        for (const auto& have : it->second) {
          if (Lower(have).find(w) != std::string::npos) return true;
        }
      }
      if (o.net && Lower(o.net->Text()).find(w) != std::string::npos) return true;
    }
    return false;
  }
  // Lookup suffix.
  std::string base = param, lookup;
  size_t dunder = param.rfind("__");
  if (dunder != std::string::npos) {
    base = param.substr(0, dunder);
    lookup = param.substr(dunder + 2);
  }
  auto spec_it = t.filters.find(base);
  if (spec_it == t.filters.end()) return true;  // unknown filters are ignored
  const FilterSpec& spec = spec_it->second;
  auto attr_it = o.attrs.find(base);
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& have = attr_it == o.attrs.end() ? kNone : attr_it->second;
  switch (spec.kind) {
    case FKind::kString: {
      if (!lookup.empty() && !kStrLookups.count(lookup)) return true;
      if (lookup == "empty") {
        bool want;
        if (!ParseBoolParam(values[0], &want)) {
          *bad = param;
          return false;
        }
        bool empty = have.empty() || have[0].empty() || have[0] == "null";
        return empty == want;
      }
      bool neg = NegatedLookup(lookup);
      for (const auto& v : values) {
        for (const auto& h : have) {
          if (StrLookup(lookup, h, v)) return !neg;
        }
      }
      return neg;
    }
    case FKind::kInt: {
      if (!lookup.empty() && !kIntLookups.count(lookup)) return true;
      for (const auto& v : values) {
        int64_t want;
        if (!ParseInt(v, &want)) {
          *bad = param;
          return false;
        }
      }
      bool neg = lookup == "n";
      for (const auto& v : values) {
        int64_t want = 0, h = 0;
        ParseInt(v, &want);
        for (const auto& hs : have) {
          if (!ParseInt(hs, &h)) continue;
          bool m = lookup.empty() || lookup == "n" ? h == want
                   : lookup == "gt"                ? h > want
                   : lookup == "gte"               ? h >= want
                   : lookup == "lt"                ? h < want
                                                   : h <= want;
          if (m) return !neg;
        }
      }
      return neg;
    }
    case FKind::kBool: {
      bool want;
      if (!ParseBoolParam(values.back(), &want)) {
        *bad = param;
        return false;
      }
      return !have.empty() && have[0] == (want ? "true" : "false");
    }
    case FKind::kChoice:
    case FKind::kFk: {
      if (!lookup.empty() && lookup != "n") return true;
      for (const auto& v : values) {
        if (v == "null") continue;
        bool valid;
        if (spec.kind == FKind::kChoice) {
          valid = std::find(spec.choices.begin(), spec.choices.end(), v) != spec.choices.end();
        } else {
          auto ref = tables.find(spec.table);
          valid = ref != tables.end() && ref->second.index.count(spec.key) &&
                  ref->second.index.at(spec.key).count(v);
        }
        if (!valid) {
          *bad = param + "\x1f" + v;
          return false;
        }
      }
      bool neg = lookup == "n";
      for (const auto& v : values) {
        if (std::find(have.begin(), have.end(), v) != have.end()) return !neg;
      }
      return neg;
    }
  }
  return true;
}

void NetBoxSim::Impl::List(const Table& t, const HttpRequest& req, HttpResponse& res,
                           const std::string& base) const {
  static const std::set<std::string> kReserved = {"limit",  "offset", "brief",   "ordering",
                                                  "format", "fields", "exclude", "omit"};
  // Group the filters.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  for (const auto& [key, v] : req.query) {
    const std::string& k = key;
    if (kReserved.count(k)) continue;
    auto it =
        std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == k; });
    if (it == filters.end()) {
      filters.push_back({k, {v}});
    } else {
      it->second.push_back(v);
    }
  }
  // Seed the candidates from an exact, indexed filter when there is one.
  std::vector<size_t> candidates;
  bool seeded = false;
  for (const auto& [k, vals] : filters) {
    auto spec = t.filters.find(k);
    if (spec == t.filters.end() || spec->second.kind == FKind::kBool) continue;
    auto idx = t.index.find(k);
    if (idx == t.index.end()) continue;
    std::set<size_t> seen;
    for (const auto& v : vals) {
      auto hit = idx->second.find(v);
      if (hit == idx->second.end()) continue;
      seen.insert(hit->second.begin(), hit->second.end());
    }
    candidates.assign(seen.begin(), seen.end());
    seeded = true;
    break;
  }
  if (!seeded) {
    candidates.resize(t.objs.size());
    for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
  }
  // Validate every filter once (against the first object or an empty one).
  {
    static const NbObj kEmpty;
    for (const auto& [k, vals] : filters) {
      std::string bad;
      Matches(t, t.objs.empty() ? kEmpty : t.objs[0], k, vals, &bad);
      if (!bad.empty()) {
        size_t sep = bad.find('\x1f');
        Json err = Json::object();
        if (sep == std::string::npos) {
          err[bad] = Json::array({"Enter a valid value."});
        } else {
          err[bad.substr(0, sep)] = Json::array({"Select a valid choice. " + bad.substr(sep + 1) +
                                                 " is not one of the available choices."});
        }
        return Reply(res, 400, err);
      }
    }
  }
  std::vector<size_t> hits;
  for (size_t i : candidates) {
    bool ok = true;
    std::string bad;
    for (const auto& [k, vals] : filters) {
      if (!Matches(t, t.objs[i], k, vals, &bad)) {
        ok = false;
        break;
      }
    }
    if (ok) hits.push_back(i);
  }
  // Ordering.
  std::string ordering = req.Param("ordering");
  if (!ordering.empty()) {
    bool desc = ordering[0] == '-';
    std::string field = desc ? ordering.substr(1) : ordering;
    std::stable_sort(hits.begin(), hits.end(), [&](size_t a, size_t b) {
      const Json& x = t.objs[a].full.contains(field) ? t.objs[a].full[field] : Json(nullptr);
      const Json& y = t.objs[b].full.contains(field) ? t.objs[b].full[field] : Json(nullptr);
      bool less = x < y;
      bool greater = y < x;
      return desc ? greater : less;
    });
  }
  // Paging.
  int limit = page_size;
  if (req.HasParam("limit")) {
    int64_t l;
    if (ParseInt(req.Param("limit"), &l) && l >= 0) {
      limit = l == 0 ? max_page_size : static_cast<int>(std::min<int64_t>(l, max_page_size));
    }
  }
  int offset = 0;
  if (req.HasParam("offset")) {
    int64_t o;
    if (ParseInt(req.Param("offset"), &o) && o > 0) offset = static_cast<int>(o);
  }
  size_t count = hits.size();
  bool brief = false;
  if (req.HasParam("brief")) ParseBoolParam(req.Param("brief"), &brief);
  std::vector<std::string> fields, exclude;
  for (const auto& f : SplitString(req.Param("fields"), ',')) {
    if (!TrimSpace(f).empty()) fields.push_back(TrimSpace(f));
  }
  for (const auto& f : SplitString(req.Param("exclude"), ',')) {
    if (!TrimSpace(f).empty()) exclude.push_back(TrimSpace(f));
  }
  std::string out = "{\"count\":" + std::to_string(count) + ",\"next\":";
  if (static_cast<size_t>(offset) + limit < count) {
    out += Json(PageLink(NextBase(base), t.path, req.query, limit, offset + limit, true)).dump();
  } else {
    out += "null";
  }
  out += ",\"previous\":";
  if (offset > 0) {
    int prev = offset - limit;
    out += Json(PageLink(NextBase(base), t.path, req.query, limit, prev > 0 ? prev : 0, prev > 0))
               .dump();
  } else {
    out += "null";
  }
  out += ",\"results\":[";
  for (size_t i = offset, n = 0; i < count && n < static_cast<size_t>(limit); ++i, ++n) {
    if (n) out += ",";
    const NbObj& o = t.objs[hits[i]];
    if (!fields.empty() || !exclude.empty()) {
      Json j = Json::object();
      const Json& src = brief ? o.brief : o.full;
      for (auto it = src.begin(); it != src.end(); ++it) {
        bool keep =
            fields.empty() || std::find(fields.begin(), fields.end(), it.key()) != fields.end();
        if (std::find(exclude.begin(), exclude.end(), it.key()) != exclude.end()) keep = false;
        if (keep) j[it.key()] = it.value();
      }
      out += j.dump();
    } else {
      out += brief ? o.brief_text : o.full_text;
    }
  }
  out += "]}";
  ReplaceAll(out, kBase, base);
  res.Json(200, std::move(out));
}

NetBoxSim::NetBoxSim() : impl_(std::make_unique<Impl>()) {}
NetBoxSim::~NetBoxSim() = default;

std::unique_ptr<NetBoxSim> NetBoxSim::Create(const Json& world, std::string* err) {
  std::unique_ptr<NetBoxSim> sim(new NetBoxSim());
  Impl& s = *sim->impl_;
  const Json empty = Json::object();
  const Json& w = world.is_object() ? world : empty;
  WorldReader& r = s.r;
  s.version = r.Str(w, "version", "netbox", s.version);
  if (sscanf(s.version.c_str(), "%d.%d", &s.prof.major, &s.prof.minor) != 2) {
    r.Fail("netbox.version", "expected major.minor[.patch]");
  }
  s.tokens = r.StrList(w, "tokens", "netbox");
  std::string token = r.Str(w, "token", "netbox");
  if (!token.empty()) s.tokens.insert(s.tokens.begin(), token);
  if (s.tokens.empty()) s.tokens.push_back(RandomHex(20));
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
  if (r.Ok()) s.Build(w);
  if (!r.Ok()) {
    *err = r.err;
    return nullptr;
  }
  return sim;
}

std::string NetBoxSim::ErrorBody(int status) const {
  if (status == 403) return R"({"detail":"Authentication credentials were not provided."})";
  if (status == 404) return R"({"detail":"Not found."})";
  if (status >= 500) {
    Json j;
    j["error"] = "Simulated server error";
    j["exception"] = "SimulatedFailure";
    j["netbox_version"] = impl_->version;
    j["python_version"] = "3.11.2";
    return j.dump();
  }
  return Json{{"detail", "Simulated failure (" + std::to_string(status) + ")."}}.dump();
}

std::string NetBoxSim::Token() const { return impl_->tokens[0]; }
std::string NetBoxSim::BasePath() const { return impl_->base_path; }
std::string NetBoxSim::Version() const { return impl_->version; }

size_t NetBoxSim::Count(const std::string& endpoint) const {
  auto it = impl_->tables.find(endpoint);
  return it == impl_->tables.end() ? 0 : it->second.objs.size();
}

void NetBoxSim::SetLinkBase(std::string base, bool next_only) {
  std::lock_guard lock(impl_->links_mu);
  while (!base.empty() && base.back() == '/') base.pop_back();
  (next_only ? impl_->next_link_base : impl_->link_base) = std::move(base);
}

void NetBoxSim::Handle(const HttpRequest& req, HttpResponse& res) {
  const Impl& s = *impl_;
  char api_version[32];
  snprintf(api_version, sizeof api_version, "%d.%d", s.prof.major, s.prof.minor);
  res.headers["API-Version"] = api_version;
  res.headers["Vary"] = "Accept, Cookie, Origin";
  res.headers["X-Content-Type-Options"] = "nosniff";
  std::string prefix = s.base_path + "/api/";
  if (req.path == s.base_path + "/api") {
    res.status = 301;
    res.headers["Location"] = s.BaseFor(req) + "/api/";
    return;
  }
  if (!StartsWith(req.path, prefix)) {
    return s.Reply(res, 404, Impl::DetailError("Not found."));
  }
  // Token authentication.
  std::string auth = req.Header("Authorization");
  if (auth.empty()) {
    if (s.login_required) {
      return s.Reply(res, 403, Impl::DetailError("Authentication credentials were not provided."));
    }
  } else {
    std::string token;
    if (StartsWith(auth, "Token ")) token = TrimSpace(auth.substr(6));
    if (std::find(s.tokens.begin(), s.tokens.end(), token) == s.tokens.end()) {
      return s.Reply(res, 403, Impl::DetailError("Invalid token"));
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.headers["Allow"] = "GET, HEAD";
    return s.Reply(res, 405, Impl::DetailError("Method \"" + req.method + "\" not allowed."));
  }
  std::string rel = req.path.substr(prefix.size());
  std::string base = s.BaseFor(req);
  if (rel.empty()) {
    Json j;
    std::set<std::string> apps;
    for (const auto& [path, t] : s.tables) apps.insert(path.substr(0, path.find('/')));
    for (const auto& a : apps) j[a] = base + "/api/" + a + "/";
    j["status"] = base + "/api/status/";
    return s.Reply(res, 200, j);
  }
  if (rel == "status/") {
    Json j;
    j["django-version"] = "5.0.9";
    j["installed-apps"] = Json::object();
    j["netbox-version"] = s.version;
    j["plugins"] = Json::object();
    j["python-version"] = "3.11.2";
    j["rq-workers-running"] = 1;
    return s.Reply(res, 200, j);
  }
  if (rel.back() != '/') {
    res.status = 301;
    res.headers["Location"] =
        base + "/api/" + rel + "/" + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    return;
  }
  rel.pop_back();
  auto parts = SplitString(rel, '/');
  if (parts.size() == 1) {
    Json j = Json::object();
    for (const auto& [path, t] : s.tables) {
      if (StartsWith(path, parts[0] + "/"))
        j[path.substr(parts[0].size() + 1)] = base + "/api/" + path + "/";
    }
    if (j.empty()) return s.Reply(res, 404, Impl::DetailError("Not found."));
    return s.Reply(res, 200, j);
  }
  if (parts.size() < 2 || parts.size() > 3)
    return s.Reply(res, 404, Impl::DetailError("Not found."));
  auto it = s.tables.find(parts[0] + "/" + parts[1]);
  if (it == s.tables.end()) return s.Reply(res, 404, Impl::DetailError("Not found."));
  const Table& t = it->second;
  if (parts.size() == 2) return s.List(t, req, res, base);
  int64_t id;
  if (!ParseInt(parts[2], &id)) return s.Reply(res, 404, Impl::DetailError("Not found."));
  auto obj = t.by_id.find(id);
  if (obj == t.by_id.end()) return s.Reply(res, 404, Impl::DetailError("Not found."));
  s.Detail(res, t.objs[obj->second].full_text, base);
}

}  // namespace pillarwell::sim
