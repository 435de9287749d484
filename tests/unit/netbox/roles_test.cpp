// Role names: parent explosion, de-duplication and sorting, and the Salt settings read from
// a device's or VM's custom fields.
#include "datasources/netbox/roles.hpp"

#include <gtest/gtest.h>

#include "datasources/netbox/server.hpp"
#include "test_util.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using Strings = std::vector<std::string>;

// Pure in-memory checks: the role helpers are tried on plain lists first, then the setters that
// fill a BaseServer, and last the JSON a Server renders to. Map builds the setters' input from a
// JSON object literal. SetRolesRaw both reads and edits the map it is given, so those tests look
// at the server and at the map after the call.
DynMap Map(const char* json) {
  DynMap m;
  const auto j = testutil::ParseJson(json);
  for (auto& [k, v] : j.items()) m.emplace(k, v);
  return m;
}

TEST(Roles, SplitParentRoles) {
  EXPECT_EQ(splitParentRoles("web.frontend.nginx"),
            (Strings{"web", "web.frontend", "web.frontend.nginx"}));
  EXPECT_EQ(splitParentRoles("db"), (Strings{"db"}));
  // A prefix ends just before each dot, and empty segments are not skipped: cutting at index 1
  // gives "a", at index 2 gives "a.", and the whole name comes last.
  EXPECT_EQ(splitParentRoles("a..b"), (Strings{"a", "a.", "a..b"}));
  // The dot at index 0 leaves an empty prefix, which is kept as a role.
  EXPECT_EQ(splitParentRoles(".a"), (Strings{"", ".a"}));
}

TEST(Roles, DedupeSortIsByByteValue) {
  // 'W' (0x57) is below 'd' (0x64), so "Web" comes first and stays distinct from "web".
  EXPECT_EQ(dedupeSortRoles({"web.front", "db", "web.front", "Web", "web"}),
            (Strings{"Web", "db", "web", "web.front"}));
  EXPECT_TRUE(dedupeSortRoles({}).empty());
}

TEST(Roles, FlattenAndExplode) {
  // Flattening sorts but does not de-duplicate.
  EXPECT_EQ(flattenRoles({{"web.front", "db"}, {"web.front"}}),
            (Strings{"db", "web.front", "web.front"}));
  EXPECT_FALSE(flattenRoles({}).has_value());
  // Lists that are all empty give no value, not an empty list, so a caller has to test the
  // optional before using it.
  EXPECT_FALSE(flattenRoles({{}, {}}).has_value());
  EXPECT_EQ(explodeDedupeRoles(Strings{"web.front", "db", "web.front"}),
            (Strings{"db", "web", "web.front"}));
  EXPECT_FALSE(explodeDedupeRoles(Strings{}).has_value());
  EXPECT_FALSE(explodeDedupeRoles(std::nullopt).has_value());
}

TEST(Roles, SetRolesAddsParents) {
  BaseServer b;
  b.SetRoles({"db.pg", "web"});
  EXPECT_EQ(b.SaltRoles, (Strings{"db", "db.pg", "web"}));
}

TEST(Roles, SetRolesRaw) {
  struct Case {
    const char* cf;
    // nullopt means the roles were not set, which differs from an empty list: null and [] both
    // give the latter.
    std::optional<Strings> roles;
    // A list that was read, even an empty one, is removed from the map; null and rejected values
    // stay.
    bool key_stays;
    bool fails;
  } cases[] = {
      {R"({"salt_roles":["web.front","db"],"x":1})", Strings{"db", "web", "web.front"}, false,
       false},
      {R"({"salt_roles":null})", Strings{}, true, false},
      {R"({"salt_roles":[]})", Strings{}, false, false},
      {R"({"other":1})", std::nullopt, false, false},
      {R"({"salt_roles":"web"})", std::nullopt, true, true},
      {R"({"salt_roles":["web",3]})", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    std::optional<DynMap> cf = Map(c.cf);
    BaseServer b;
    auto err = b.SetRolesRaw(cf);
    EXPECT_EQ(bool(err), c.fails) << c.cf;
    if (err) {
      EXPECT_TRUE(errs::Is(err, errs::ErrInvalidNetBoxValue));
    }
    // Nothing is set in part: for ["web",3] the valid "web" is dropped too.
    EXPECT_EQ(b.SaltRoles, c.roles) << c.cf;
    EXPECT_EQ(cf->count("salt_roles") == 1, c.key_stays) << c.cf;
  }
  BaseServer none;
  std::optional<DynMap> absent;
  EXPECT_FALSE(none.SetRolesRaw(absent));
  EXPECT_FALSE(none.SaltRoles);
}

TEST(Roles, RenderedServerKeepsRolesOutOfCustomFields) {
  Server s;
  s.NetBoxID = 1;
  s.CustomFields = Map(R"({"salt_roles":["web.front","db"],"rack_note":"x"})");
  // Passing the server's own map makes the removal show in the rendered custom_fields, so the
  // roles appear only once.
  ASSERT_FALSE(s.SetRolesRaw(s.CustomFields));
  std::string out = ToJson(s);
  EXPECT_NE(out.find(R"("roles":["db","web","web.front"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("custom_fields":{"rack_note":"x"})"), std::string::npos) << out;

  Server n;
  n.CustomFields = Map(R"({"salt_roles":null})");
  ASSERT_FALSE(n.SetRolesRaw(n.CustomFields));
  out = ToJson(n);
  EXPECT_NE(out.find(R"("roles":[])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("custom_fields":{"salt_roles":null})"), std::string::npos) << out;
  EXPECT_EQ(n.GetRoles(), Strings{});
}

TEST(SaltFields, FromCustomFields) {
  struct Case {
    const char* cf;
    // A blank string counts as unset, while any other keeps its surrounding spaces.
    std::optional<std::string> ad_domain;
    std::optional<bool> ssh;
    bool fails;
  } cases[] = {
      {R"({"access_ad_domain":"  "})", std::nullopt, std::nullopt, false},
      {R"({"access_ad_domain":" corp.example "})", " corp.example ", std::nullopt, false},
      {R"({"access_ad_domain":null,"salt_enable_ssh":true})", std::nullopt, true, false},
      {R"({"salt_enable_ssh":"yes"})", std::nullopt, std::nullopt, true},
      {R"({"access_ad_domain":5,"salt_enable_ssh":false})", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    BaseServer b;
    auto err = b.SetSaltFields(Map(c.cf));
    EXPECT_EQ(bool(err), c.fails) << c.cf;
    EXPECT_EQ(b.AdDomain, c.ad_domain) << c.cf;
    // Checked after failures as well: a bad access_ad_domain of 5 still lets salt_enable_ssh be
    // stored as false.
    EXPECT_EQ(b.EnableSaltSSH, c.ssh) << c.cf;
  }
  // A field already set is kept; all four fields are read.
  BaseServer b;
  b.SaltMaster = "keep";
  ASSERT_FALSE(b.SetSaltFields(
      Map(R"({"salt_master":"other","access_ad_ou":"OU=Servers","access_ad_domain":"ad"})")));
  EXPECT_EQ(b.SaltMaster, "keep");
  EXPECT_EQ(b.AdOU, "OU=Servers");
  EXPECT_EQ(b.AdDomain, "ad");
  EXPECT_FALSE(b.SetSaltFields(std::nullopt));
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
