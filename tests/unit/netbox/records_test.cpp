// Reading NetBox's JSON into records and rendering them: every shared fixture parses, the
// rendering of a device and a VM matches its reviewed golden file, and absent, null and
// empty values survive the round trip.
#include <gtest/gtest.h>

#include "datasources/netbox/api.hpp"
#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/iface.hpp"
#include "datasources/netbox/salt_role.hpp"
#include "datasources/netbox/server.hpp"
#include "datasources/netbox/site.hpp"
#include "test_util.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using testutil::Fixture;
using testutil::ParseJson;

template <class T>
T MustRead(const std::string& text) {
  T out;
  auto j = ParseJson(text);
  EXPECT_FALSE(j.is_discarded());
  auto err = FromJson(j, out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Renders the record and compares it with a golden file, kept pretty-printed for review:
// the golden is re-serialised compactly with its key order kept, so the order of the
// record's members is checked too.
template <class T>
void ExpectGolden(const T& rec, const std::string& golden) {
  auto want = nlohmann::ordered_json::parse(
      testutil::SourceFile("tests/unit/netbox/golden/" + golden), nullptr, false);
  ASSERT_FALSE(want.is_discarded()) << golden;
  EXPECT_EQ(ToJson(rec), want.dump()) << golden;
}

TEST(Fixtures, DeviceParsesAndRendersAsReviewed) {
  auto dev = MustRead<Server>(Fixture("netbox/device_demo_v36.json"));
  EXPECT_EQ(dev.NetBoxID, 88u);
  ASSERT_TRUE(dev.DeviceRole);
  EXPECT_EQ(dev.DeviceRole->Slug, "patch-panel");
  ASSERT_TRUE(dev.RackSlot);
  EXPECT_EQ(*dev.RackSlot, 37.0);
  EXPECT_FALSE(dev.Platform);
  EXPECT_FALSE(dev.LocalContext);
  ASSERT_TRUE(dev.Tags);
  EXPECT_TRUE(dev.Tags->empty());
  EXPECT_TRUE(dev.SetRolesRaw(dev.CustomFields) == nullptr);
  ExpectGolden(dev, "device_demo_v36.json");
}

TEST(Fixtures, VirtualMachineListParsesAndRendersAsReviewed) {
  auto page = MustRead<SearchResult<VM>>(Fixture("netbox/virtual_machines_list_pynetbox.json"));
  EXPECT_EQ(page.Count, 1u);
  EXPECT_FALSE(page.Next);
  ASSERT_TRUE(page.Results);
  ASSERT_EQ(page.Results->size(), 1u);
  const VM& vm = page.Results->front();
  // NetBox 2.x sends a numeric status value; it is kept as its text.
  ASSERT_TRUE(vm.Status);
  EXPECT_EQ(vm.Status->Value, "1");
  EXPECT_EQ(vm.CPUCount, "2");
  EXPECT_EQ(vm.RamMb, 1024u);
  EXPECT_FALSE(vm.Tags);  // absent: rendered as null
  ExpectGolden(vm, "vm_test01_pynetbox.json");
}

TEST(Fixtures, EveryOtherNetBoxFixtureParses) {
  auto ip = MustRead<IpAddress>(Fixture("netbox/ip_address_docs_v210.json"));
  EXPECT_EQ(ip.Address, "192.168.0.42/26");
  ASSERT_TRUE(ip.Family);
  EXPECT_EQ(ip.Family->Value, 4u);
  EXPECT_FALSE(ip.VRF);

  // NetBox 4.2 and later: the site of a prefix comes as its scope.
  auto pfx = MustRead<IpAddressPrefix>(Fixture("netbox/prefix_docs_v4.json"));
  EXPECT_EQ(pfx.Prefix, "192.0.2.0/24");
  ASSERT_TRUE(pfx.Facility);
  EXPECT_EQ(pfx.Facility->NetBoxID, 3u);
  EXPECT_EQ(pfx.Facility->URL, "http://netbox/api/dcim/sites/3/");

  auto site = MustRead<Site>(Fixture("netbox/site_demo_v45.json"));
  ASSERT_TRUE(site.Region);
  EXPECT_EQ(site.Region->Depth, 2);
  EXPECT_EQ(site.Region->URL, "https://demo.netbox.dev/api/dcim/regions/43/");
  ASSERT_TRUE(site.Group);
  EXPECT_EQ(site.Group->Name, "Branch Offices");
  ASSERT_TRUE(site.CustomFields);
  EXPECT_TRUE(site.CustomFields->empty());

  // Selection custom fields of old releases are objects: kept as dynamic values.
  auto legacy = MustRead<Site>(Fixture("netbox/site_legacy_custom_fields_pynetbox.json"));
  ASSERT_TRUE(legacy.CustomFields);
  EXPECT_EQ(legacy.CustomFields->at("test_selection")["label"], "second");
  EXPECT_EQ(
      ToJson(legacy),
      R"({"id":1,"name":"TEST1","slug":"test1","region":null,"group":null,)"
      R"("custom_fields":{"test_custom":"Hello","test_selection":{"label":"second","value":2}}})");

  auto cfs = MustRead<SearchResult<SaltRole>>(Fixture("netbox/custom_fields_list_pynetbox.json"));
  ASSERT_TRUE(cfs.Results);
  ASSERT_EQ(cfs.Results->size(), 1u);
  EXPECT_EQ(cfs.Results->front().Type.Value, "text");
  EXPECT_EQ(cfs.Results->front().ContentTypes, std::vector<std::string>{"dcim.site"});
  EXPECT_FALSE(cfs.Results->front().ChoiceSet);

  auto vnics = MustRead<SearchResult<VmNIC>>(Fixture("netbox/vm_interfaces_list_pynetbox.json"));
  ASSERT_TRUE(vnics.Results);
  ASSERT_EQ(vnics.Results->size(), 2u);
  EXPECT_FALSE(vnics.Results->at(0).MTU);
  EXPECT_FALSE(vnics.Results->at(0).MAC);

  auto nics =
      MustRead<SearchResult<ServerNIC>>(Fixture("netbox/interfaces_last_page_pynetbox.json"));
  EXPECT_EQ(nics.Count, 221u);
  EXPECT_FALSE(nics.Next);
  ASSERT_TRUE(nics.Results);
  EXPECT_EQ(nics.Results->size(), 21u);
}

TEST(Records, AbsentNullAndEmptyStayApart) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Identity: absent, null and "" all leave out the omitted-when-empty members.
      {R"({"id":5})", R"({"id":5,"roles":null,"ad_domain":null,"ad_ou":null,"saltmaster":null,)"
                      R"("enable_salt_ssh":null,"status":null,"site":null,"role":null,)"
                      R"("primary_ip":null,"primary_ip4":null,"primary_ip6":null,"tags":null})"},
      {R"({"id":5,"name":null,"tags":[],"vcpus":1.5,"memory":0})",
       R"({"id":5,"roles":null,"ad_domain":null,"ad_ou":null,"saltmaster":null,)"
       R"("enable_salt_ssh":null,"status":null,"site":null,"role":null,"primary_ip":null,)"
       R"("primary_ip4":null,"primary_ip6":null,"vcpus":"1.5","memory":0,"tags":[]})"},
      {R"({"id":5,"name":"","custom_fields":{},"config_context":{"a":1},"vcpus":"4.00"})",
       R"({"id":5,"roles":null,"ad_domain":null,"ad_ou":null,"saltmaster":null,)"
       R"("enable_salt_ssh":null,"status":null,"site":null,"role":null,"primary_ip":null,)"
       R"("primary_ip4":null,"primary_ip6":null,"vcpus":"4.00","tags":null,)"
       R"("config_context":{"a":1}})"},
  };
  for (const auto& c : cases) {
    auto vm = MustRead<VM>(c.in);
    EXPECT_EQ(ToJson(vm), c.out) << c.in;
  }
}

TEST(Records, WrongTypesAreErrorsNamingTheKey) {
  struct Case {
    const char* in;
    const char* part;
  } cases[] = {
      {R"({"id":"7"})", R"(cannot read "id" of Server: expected unsigned integer, got string)"},
      {R"({"id":-1})", R"(cannot read "id" of Server: expected unsigned integer, got number)"},
      {R"({"id":1,"serial":5})", R"(cannot read "serial" of Server: expected string, got number)"},
      {R"({"id":1,"tags":{}})", R"(cannot read "tags" of Server: expected array, got object)"},
      {R"({"id":1,"site":{"id":true}})", "Server.site: "},
      {R"({"id":1,"custom_fields":[]})", R"("custom_fields" of Server: expected object)"},
      {R"({"id":1,"position":"12"})", R"("position" of Server: expected number, got string)"},
      {R"([1])", "cannot read Server: expected object, got array"},
  };
  for (const auto& c : cases) {
    Server s;
    auto err = FromJson(ParseJson(c.in), s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_NE(err.Message().find(c.part), std::string::npos) << err.Message();
  }
}

// A signed field takes every number that fits int64 and refuses the rest, unsigned ones
// above INT64_MAX included (they were read as negative numbers).
TEST(Records, SignedFieldsRefuseNumbersOutsideInt64) {
  struct Case {
    const char* depth;
    bool ok;
    int64_t want;
  } cases[] = {
      {"2", true, 2},
      {"-3", true, -3},
      {"4.0", true, 4},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"1e19", false, 0},
  };
  for (const auto& c : cases) {
    Region r;
    auto err = FromJson(ParseJson(std::string(R"({"id":1,"_depth":)") + c.depth + "}"), r);
    if (!c.ok) {
      ASSERT_TRUE(err) << c.depth << " read as " << r.Depth;
      EXPECT_NE(
          err.Message().find(R"(cannot read "_depth" of TreeNode: expected integer, got number)"),
          std::string::npos)
          << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.depth << ": " << err.Message();
    EXPECT_EQ(r.Depth, c.want) << c.depth;
  }
}

// An answer is decoded as the client decodes it; one nested too deep is an error instead
// of a crash (copying the custom fields, or reading the parent chain, recursed per level).
TEST(Records, AnswersNestedTooDeepAreDecodingErrors) {
  auto nested = [](const std::string& open, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"id":1,"custom_fields":{"x":)" + nested("[", "]", 510) + "}}", true},
      {R"({"id":1,"custom_fields":{"x":)" + nested("[", "]", 511) + "}}", false},
      {R"({"id":1,"custom_fields":{"x":)" + nested("[", "]", 200000) + "}}", false},
      {"{\"id\":1,\"region\":" + nested(R"({"id":1,"parent":)", "}", 100000) + "}", false},
  };
  for (const auto& c : cases) {
    Fetched f;
    f.url = "http://netbox/api/dcim/sites/1/";
    f.result.value.status = 200;
    f.result.value.body = c.body;
    Site site;
    auto err = DecodeInto(f, site);
    EXPECT_EQ(!err, c.ok) << c.body.size();
    if (err) {
      EXPECT_EQ(err.Message(),
                "Get \"http://netbox/api/dcim/sites/1/\": decoding response: invalid JSON: "
                "nested deeper than 512 levels");
    }
  }
}

// A rendering reads back to a record that renders the same, negative zero included.
TEST(Records, RenderingReadsBackToTheSameRendering) {
  for (const char* in : {R"({"id":1,"position":-0.0,"custom_fields":{"a":[-0.0,1e-7]}})",
                         R"({"id":1,"position":12.5,"config_context":{"n":1e21}})"}) {
    auto first = ToJson(MustRead<Server>(in));
    EXPECT_EQ(ToJson(MustRead<Server>(first)), first) << in;
  }
  EXPECT_NE(ToJson(MustRead<Server>(R"({"id":1,"position":-0.0})")).find(R"("position":0,)"),
            std::string::npos);
}

TEST(Records, NetBoxGenerations) {
  // NetBox 4 sends the device role only as "role"; "device_role" wins when both are there.
  auto v4 = MustRead<Server>(R"({"id":1,"role":{"id":2,"name":"srv"}})");
  ASSERT_TRUE(v4.DeviceRole);
  EXPECT_EQ(v4.DeviceRole->Name, "srv");
  auto both = MustRead<Server>(R"({"id":1,"role":{"id":2},"device_role":{"id":3}})");
  EXPECT_EQ(both.DeviceRole->NetBoxID, 3u);
  // A half-unit rack position is kept.
  auto half = MustRead<Server>(R"({"id":1,"position":12.5})");
  EXPECT_NE(ToJson(half).find(R"("position":12.5)"), std::string::npos);
  // Old releases: tags as bare names, families as bare numbers, choice values as numbers.
  auto old = MustRead<IpAddress>(R"({"id":1,"family":4,"address":"10.0.0.1/8","tags":["a"]})");
  EXPECT_EQ(old.Family->Value, 4u);
  auto tagged = MustRead<Server>(R"({"id":1,"tags":["blue"]})");
  EXPECT_EQ(tagged.Tags->front().Name, "blue");
  // A nested primary address carries its family as a number or as {value, label}.
  auto ref = MustRead<IpAddressReference>(R"({"id":9,"family":{"value":6,"label":"IPv6"}})");
  EXPECT_EQ(ref.AddressFamily, 6u);
  // A prefix with an explicit site ignores the scope; a non-site scope gives no site.
  auto p1 = MustRead<IpAddressPrefix>(
      R"({"id":1,"site":{"id":4},"scope_type":"dcim.site","scope":{"id":5}})");
  EXPECT_EQ(p1.Facility->NetBoxID, 4u);
  auto p2 = MustRead<IpAddressPrefix>(R"({"id":1,"scope_type":"dcim.location","scope":{"id":5}})");
  EXPECT_FALSE(p2.Facility);
}

TEST(Records, IpAddressRendersItsOwnFamilyAddressAndNetConf) {
  auto ip = MustRead<IpAddress>(
      R"({"id":7,"url":"u","family":{"value":4,"label":"IPv4"},"address":"10.1.2.3/24",)"
      R"("dns_name":"web01.example.net","vrf":null})");
  ASSERT_FALSE(ip.Parse(std::nullopt));  // the included reference has no address: no effect
  EXPECT_FALSE(ip.IPAddress.IsValid());
  EXPECT_EQ(ToJson(ip), R"({"id":7,"url":"u","ip_address":"","family":{"label":"IPv4","value":4},)"
                        R"("vrf":null,"dns_name":"web01.example.net","address":"10.1.2.3/24",)"
                        R"("net_conf":null,"dflt_net_conf":null})");
}

TEST(Records, ReferenceParse) {
  IpAddressReference ref;
  EXPECT_FALSE(ref.Parse(BaseNetConf{}));
  EXPECT_FALSE(ref.NetConf);  // no address: nothing happens
  ref.Address = "2001:db8::5/64";
  BaseNetConf d;
  d.Route = *IP::Parse("2001:db8::1");
  ASSERT_FALSE(ref.Parse(d));
  EXPECT_EQ(ref.IPAddress.String(), "2001:db8::5");
  ref.AddressFamily = 6;
  EXPECT_EQ(ToJson(ref),
            R"({"id":0,"family":6,"address":"2001:db8::5/64","ip_address":"2001:db8::5",)"
            R"("net_conf":{"default_route":"2001:db8::1","dns_resolvers":null}})");
  IpAddressReference bad;
  bad.Address = "2001:db8::5";
  auto err = bad.Parse(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid CIDR address: 2001:db8::5");
  EXPECT_FALSE(bad.NetConf);
}

TEST(Records, NameAndIdLists) {
  auto r = MustRead<CondensedSearchResult>(
      R"({"count":5,"next":null,"results":[{"id":1,"display_name":"dn","display":"d","name":"n"},)"
      R"({"id":2,"display":"d","name":"n"},{"id":3,"name":"n","slug":"s"},{"id":4,"slug":"s"},)"
      R"({"id":5}]})");
  EXPECT_EQ(GetNameList(&r), (std::vector<std::string>{"dn", "d", "n", "s", ""}));
  EXPECT_EQ(GetIdList(&r), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(GetNameList(nullptr).empty());
  CondensedSearchResult no_list;
  EXPECT_TRUE(GetIdList(&no_list).empty());
}

TEST(Records, ChoiceSetsAndInlineChoices) {
  auto inline_def = MustRead<SaltRole>(
      R"({"id":1,"name":"salt_roles","type":{"value":"multiselect","label":"Multiple selection"},)"
      R"("content_types":["dcim.device"],"choices":["web","db"],"default":null,"weight":"x"})");
  EXPECT_EQ(inline_def.Choices, (std::vector<std::string>{"web", "db"}));
  EXPECT_EQ(inline_def.Type.Value, "multiselect");
  auto set = MustRead<ChoiceSet>(
      R"({"id":3,"name":"roles","extra_choices":[["web.front","Web front"],["db","DB"]]})");
  EXPECT_EQ(set.Choices, (std::vector<std::string>{"web.front", "db"}));
  SaltRole bad;
  EXPECT_TRUE(FromJson(ParseJson(R"({"id":1,"choices":"web"})"), bad));
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
