// A prefix's network configuration read from its custom fields, and its rendering.
#include <gtest/gtest.h>

#include "datasources/netbox/ip_address.hpp"
#include "test_util.hpp"

namespace pillarwell::datasources::netbox {
namespace {

// Builds the custom fields from the top-level keys of a JSON object. "{}" gives a map that is
// present but empty, which GetNetConf treats differently from no map at all.
std::optional<DynMap> Map(const char* json) {
  DynMap m;
  const auto j = testutil::ParseJson(json);
  for (auto& [k, v] : j.items()) m.emplace(k, v);
  return m;
}

// Having no custom fields is not an error: both the result and the error stay empty. An empty map,
// by contrast, yields a configuration with every setting unset, as the first case below shows.
TEST(NetConf, NullMapGivesNone) {
  std::optional<DynMap> none;
  auto [nc, err] = GetNetConf(none);
  EXPECT_FALSE(err);
  EXPECT_FALSE(nc);
}

// Compares whole rendered strings, so member order counts as well as values. Unset text addresses
// such as "gw" render as "", other unset settings as null, and a key the record does not know
// ("unrelated") is dropped.
TEST(NetConf, ReadAndRendered) {
  struct Case {
    const char* cf;
    const char* rendered;
  } cases[] = {
      {R"({})",
       R"({"bootp_enable":null,"routedness":null,"gendhcp":null,"gennat":null,"genrdns":null,)"
       R"("gw":"","gw_nat":"","bootp_file":null,"bootp_server":"","dynpool":null,)"
       R"("dns_override":null})"},
      {R"({"bootp_enable":true,"routedness":"routed","gendhcp":false,"gennat":true,)"
       R"("genrdns":null,"gw":"10.1.2.254","gw_nat":"","bootp_file":"pxelinux.0",)"
       R"("bootp_server":"10.1.2.5","dynpool":"10.1.2.100 10.1.2.200","dns_override":"x",)"
       R"("unrelated":7})",
       R"({"bootp_enable":true,"routedness":"routed","gendhcp":false,"gennat":true,)"
       R"("genrdns":null,"gw":"10.1.2.254","gw_nat":"","bootp_file":"pxelinux.0",)"
       R"("bootp_server":"10.1.2.5","dynpool":"10.1.2.100-10.1.2.200","dns_override":"x"})"},
      // Keys of the derived defaults put them in, at the same level.
      {R"({"default_route":"2001:db8::1","dns_resolvers":["2001:db8::53"]})",
       R"({"default_route":"2001:db8::1","dns_resolvers":["2001:db8::53"],"bootp_enable":null,)"
       R"("routedness":null,"gendhcp":null,"gennat":null,"genrdns":null,"gw":"","gw_nat":"",)"
       R"("bootp_file":null,"bootp_server":"","dynpool":null,"dns_override":null})"},
      {R"({"dynpool":"  2001:db8::10 2001:db8::20 "})",
       R"({"bootp_enable":null,"routedness":null,"gendhcp":null,"gennat":null,"genrdns":null,)"
       R"("gw":"","gw_nat":"","bootp_file":null,"bootp_server":"",)"
       R"("dynpool":"2001:db8::10-2001:db8::20","dns_override":null})"},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because GetNetConf changes the map it is given: a pool is written
    // back into it.
    auto cf = Map(c.cf);
    auto [nc, err] = GetNetConf(cf);
    ASSERT_FALSE(err) << c.cf << ": " << err.Message();
    ASSERT_TRUE(nc);
    EXPECT_EQ(ToJson(*nc), c.rendered) << c.cf;
  }
}

TEST(NetConf, DynpoolIsWrittenBackNormalised) {
  auto cf = Map(R"({"dynpool":" 10.1.2.100 10.1.2.200 "})");
  auto [nc, err] = GetNetConf(cf);
  ASSERT_FALSE(err);
  // The outer blanks are trimmed before the inner one becomes a dash; otherwise they would turn
  // into dashes too. The caller's own map now holds the normalised text.
  EXPECT_EQ(cf->at("dynpool"), "10.1.2.100-10.1.2.200");
}

// A value of the wrong JSON type is reported with its key and the record's name, a malformed one
// with its key and text. Each blank inside a pool becomes its own dash, so two blanks give "--"
// and the range is refused, as is one whose start lies above its end.
TEST(NetConf, Failures) {
  struct Case {
    const char* cf;
    const char* msg;
  } cases[] = {
      {R"({"dynpool":"10.1.2.100  10.1.2.200"})",
       "dynpool: invalid IP range: 10.1.2.100--10.1.2.200"},
      {R"({"dynpool":["10.1.2.100"]})",
       R"(cannot read "dynpool" of NetConf: expected string, got array)"},
      {R"({"dynpool":"10.1.2.200-10.1.2.100"})",
       "dynpool: invalid IP range: 10.1.2.200-10.1.2.100"},
      {R"({"gennat":"yes"})", R"(cannot read "gennat" of NetConf: expected boolean, got string)"},
      {R"({"gw":"10.1.2.300"})", "gw: invalid IP address: 10.1.2.300"},
      {R"({"gw":42})", R"(cannot read "gw" of NetConf: expected string, got number)"},
      {R"({"dns_resolvers":["x"]})", "dns_resolvers: invalid IP address: x"},
  };
  for (const auto& c : cases) {
    auto cf = Map(c.cf);
    auto [nc, err] = GetNetConf(cf);
    ASSERT_TRUE(err) << c.cf;
    EXPECT_EQ(err.Message(), c.msg);
    // A failure in one key discards the whole configuration; no partly filled one comes back with
    // the error.
    EXPECT_FALSE(nc);
  }
}

// An unset route renders as "", while an unset LAN route is left out altogether.
TEST(NetConf, BaseNetConfRendering) {
  BaseNetConf b;
  EXPECT_EQ(ToJson(b), R"({"default_route":"","dns_resolvers":null})");
  b.Route = *IP::Parse("10.1.2.250");
  b.LanRoute = *IP::Parse("10.1.2.1");
  // A list that is present but empty renders as [], unlike the unset one above, which renders as
  // null.
  b.Resolvers = std::vector<IP>{};
  EXPECT_EQ(ToJson(b),
            R"({"default_route":"10.1.2.250","lan_route":"10.1.2.1","dns_resolvers":[]})");
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
