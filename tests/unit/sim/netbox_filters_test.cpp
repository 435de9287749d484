// The NetBox simulator's list filters on a few hand-made records: lookups, references,
// choices, booleans, custom fields, `q`, the network filters of prefixes and addresses, and
// NetBox's 400 bodies. Each query goes through Select, as a list request does (indexed
// filters seed the candidates, every filter is validated once, then each object matched).
#include "netbox_filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netbox_world.hpp"

namespace pillarwell::sim::netbox {
namespace {

NbObj Obj(int64_t id, Attrs attrs, Json cf = Json::object()) {
  NbObj o;
  o.id = id;
  o.attrs = std::move(attrs);
  o.attrs["id"] = {std::to_string(id)};
  o.cf = std::move(cf);
  return o;
}

NbObj NetObj(int64_t id, const std::string& text) {
  NbObj o = Obj(id, {});
  o.net = ParseIpNet(text);
  return o;
}

void AddTable(World& w, const std::string& path, std::vector<NbObj> objs) {
  Table& t = w.tables[path];
  t.path = path;
  for (auto& o : objs) t.objs.push_back(std::move(o));
}

CfDef Cf(const std::string& name, const std::string& type, const std::string& logic) {
  CfDef d;
  d.name = name;
  d.type = type;
  d.filter_logic = logic;
  return d;
}

// Three devices on two sites, two tags; four prefixes and three addresses.
World Fixture() {
  World w;
  AddTable(w, "dcim/sites", {Obj(1, {{"slug", {"ams"}}}), Obj(2, {{"slug", {"fra"}}})});
  AddTable(w, "extras/tags", {Obj(1, {{"slug", {"web"}}}), Obj(2, {{"slug", {"db"}}})});
  AddTable(w, "dcim/devices",
           {Obj(1,
                {{"name", {"alpha"}},
                 {"serial", {"SN-A1"}},
                 {"status", {"active"}},
                 {"site", {"ams"}},
                 {"has_primary_ip", {"true"}},
                 {"tag", {"web"}}},
                {{"owner", "Alice Ops"},
                 {"code", "AB"},
                 {"roles", {"web", "db"}},
                 {"managed", true},
                 {"units", 2},
                 {"legacy", "x"}}),
            Obj(2,
                {{"name", {"beta"}},
                 {"serial", {""}},
                 {"status", {"planned"}},
                 {"site", {"ams"}},
                 {"has_primary_ip", {"false"}},
                 {"tag", {"web", "db"}}},
                {{"owner", "bob"},
                 {"code", "ABC"},
                 {"roles", {"db"}},
                 {"managed", false},
                 {"units", 4},
                 {"legacy", "y"}}),
            Obj(3,
                {{"name", {"gamma"}},
                 {"serial", {"sn-g3"}},
                 {"status", {"active"}},
                 {"site", {"null"}},
                 {"has_primary_ip", {"false"}}},
                {{"owner", nullptr},
                 {"code", nullptr},
                 {"roles", nullptr},
                 {"managed", nullptr},
                 {"units", nullptr},
                 {"legacy", nullptr}})});
  Table& dev = w.tables["dcim/devices"];
  dev.filters = {{"id", {FKind::kInt, "", "", {}}},
                 {"name", {FKind::kString, "", "", {}}},
                 {"serial", {FKind::kString, "", "", {}}},
                 {"status", {FKind::kChoice, "", "", {"active", "planned", "offline"}}},
                 {"site", {FKind::kFk, "dcim/sites", "slug", {}}},
                 {"has_primary_ip", {FKind::kBool, "", "", {}}},
                 {"tag", {FKind::kFk, "extras/tags", "slug", {}}}};
  w.cfs = {Cf("owner", "text", "loose"),        Cf("code", "text", "exact"),
           Cf("roles", "multiselect", "loose"), Cf("managed", "boolean", "loose"),
           Cf("units", "integer", "loose"),     Cf("legacy", "text", "disabled")};
  AddTable(w, "ipam/prefixes",
           {NetObj(1, "10.0.0.0/16"), NetObj(2, "10.0.1.0/24"), NetObj(3, "10.0.1.128/25"),
            NetObj(4, "2001:db8::/32")});
  AddTable(w, "ipam/ip-addresses",
           {NetObj(1, "10.0.1.5/24"), NetObj(2, "10.0.2.7/24"), NetObj(3, "2001:db8::1/64")});
  for (const char* path : {"ipam/prefixes", "ipam/ip-addresses"}) {
    w.tables[path].search_ipnet = true;
    w.tables[path].filters = {{"id", {FKind::kInt, "", "", {}}}};
  }
  for (auto& [path, t] : w.tables) IndexTable(t);
  return w;
}

// The ids that a list of `path` with `query` returns, or its 400 body.
std::string List(const World& w, const std::string& path, const std::string& query) {
  Selection sel = Select(w, w.tables.at(path), ParseQuery(query));
  if (!sel.error.is_null()) return sel.error.dump();
  std::string ids;
  for (size_t i : sel.hits) {
    if (!ids.empty()) ids += ",";
    ids += std::to_string(w.tables.at(path).objs[i].id);
  }
  return ids;
}

TEST(NetBoxFiltersTest, Devices) {
  const World w = Fixture();
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", "1,2,3"},
      {"name=alpha", "1"},
      {"name=alpha&name=gamma", "1,3"},
      {"name=alpha&status=planned", ""},
      {"name__ic=ALP", "1"},
      {"name__n=alpha", "2,3"},
      {"name__nic=LP", "2,3"},
      {"name__isw=G", "3"},
      {"serial__ie=sn-a1", "1"},
      {"serial__empty=true", "2"},
      {"serial__empty=perhaps", R"({"serial__empty":["Enter a valid value."]})"},
      {"id__gte=2", "2,3"},
      {"id__lt=2", "1"},
      {"id=abc", R"({"id":["Enter a valid value."]})"},
      {"status=active&site=ams", "1"},
      {"site=null", "3"},
      {"site__n=ams", "3"},
      {"site=nowhere",
       R"({"site":["Select a valid choice. nowhere is not one of the available choices."]})"},
      {"status=bogus",
       R"({"status":["Select a valid choice. bogus is not one of the available choices."]})"},
      {"tag=db", "2"},
      {"tag=web&tag=db", "1,2"},
      {"has_primary_ip=True", "1"},
      {"has_primary_ip=0", "2,3"},
      {"has_primary_ip=maybe", R"({"has_primary_ip":["Enter a valid value."]})"},
      {"q=sn-", "1,3"},
      {"q=ETA", "2"},
      // Unknown filters and lookups are ignored, like the paging and rendering parameters.
      {"unknown=1&name__regex=x", "1,2,3"},
      {"limit=1&offset=1&ordering=-name&brief=1&fields=id", "1,2,3"},
      {"cf_owner=ali", "1"},
      {"cf_code=AB", "1"},
      {"cf_roles=db", "1,2"},
      {"cf_managed=false", "2"},
      {"cf_owner=null", "3"},
      {"cf_units=4", "2"},
      {"cf_legacy=zzz", "1,2,3"},
      {"cf_nosuch=1", "1,2,3"},
  };
  for (const auto& c : cases) EXPECT_EQ(List(w, "dcim/devices", c.query), c.want) << c.query;
}

TEST(NetBoxFiltersTest, Networks) {
  const World w = Fixture();
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  } cases[] = {
      {"ipam/prefixes", "contains=10.0.1.200", "1,2,3"},
      {"ipam/prefixes", "contains=10.0.1.0/24", "1,2"},
      {"ipam/prefixes", "within=10.0.0.0/16", "2,3"},
      {"ipam/prefixes", "within_include=10.0.0.0/16", "1,2,3"},
      {"ipam/prefixes", "prefix=10.0.1.0/24", "2"},
      {"ipam/prefixes", "family=6", "4"},
      {"ipam/prefixes", "mask_length=24&mask_length=25", "2,3"},
      {"ipam/prefixes", "contains=not-an-address", ""},
      {"ipam/prefixes", "q=10.0.1", "2,3"},
      {"ipam/ip-addresses", "address=10.0.1.5", "1"},
      {"ipam/ip-addresses", "address=10.0.1.5/32", ""},
      {"ipam/ip-addresses", "parent=10.0.0.0/16", "1,2"},
      {"ipam/ip-addresses", "family=6", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(List(w, c.path, c.query), c.want) << c.query;
}

TEST(NetBoxFiltersTest, QueryValues) {
  struct Case {
    const char* in;
    bool int_ok;
    int64_t int_want;
    bool bool_ok;
    bool bool_want;
  } cases[] = {
      {"1", true, 1, true, true},       {"0", true, 0, true, false},
      {"-42", true, -42, false, false}, {"TRUE", false, 0, true, true},
      {"False", false, 0, true, false}, {"", false, 0, false, false},
      {"4x", false, 0, false, false},   {"yes", false, 0, false, false},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    bool b = false;
    EXPECT_EQ(ParseInt(c.in, &n), c.int_ok) << c.in;
    EXPECT_EQ(n, c.int_want) << c.in;  // left alone on failure
    EXPECT_EQ(ParseBoolParam(c.in, &b), c.bool_ok) << c.in;
    EXPECT_EQ(b, c.bool_want) << c.in;
  }
}

}  // namespace
}  // namespace pillarwell::sim::netbox
