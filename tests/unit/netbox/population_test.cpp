// Devices and VMs read from the simulated NetBox: lookups, population (interfaces,
// addresses, prefixes, network defaults, site chains, tenants), request counts and
// parallelism as seen in the simulator's request log.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_world.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using testutil::NetBoxSimTest;
using testutil::NetBoxWorld;

class Population : public NetBoxSimTest {
 protected:
  void SetUp() override { Start(NetBoxWorld()); }

  ServerPtr Device(const std::string& name) {
    auto [dev, err] = Await(client_.GetServerByName(name));
    EXPECT_FALSE(err) << name << ": " << err.Message();
    return dev;
  }
  // The default configuration of the first address of the first interface.
  nlohmann::json FirstAddress(const ServerPtr& dev) {
    auto j = testutil::ParseJson(ToJson(*dev));
    return j["net_ifaces"][0]["addresses"][0];
  }
};

TEST_F(Population, DefaultsFromPrefixSiteAndResolverTable) {
  struct Case {
    const char* device;
    const char* route;
    std::optional<std::string> lan_route;
    std::vector<std::string> resolvers;
  } cases[] = {
      // Nothing in the prefix's custom fields: first address + 1, site resolvers, trimmed.
      {"web01.dc1", "10.1.2.1", std::nullopt, {"192.0.2.53", "198.51.100.53"}},
      // gennat: the LAN gateway (last address - 5) becomes the route.
      {"web10.dc1", "10.1.3.250", "10.1.3.1", {"192.0.2.53", "198.51.100.53"}},
      // gw set.
      {"gw01.dc1", "10.1.4.254", std::nullopt, {"192.0.2.53", "198.51.100.53"}},
      // A site outside the built-in table without resolvers of its own.
      {"lone01.dc2", "10.2.0.1", std::nullopt, {}},
      // The address's VRF narrows the search to the VRF's prefix.
      {"vrf01.dc1", "10.9.0.254", std::nullopt, {"192.0.2.53", "198.51.100.53"}},
      // Nested prefixes: the most specific one holds the settings.
      {"nested01.dc1", "172.16.5.1", std::nullopt, {"192.0.2.53", "198.51.100.53"}},
      // An address of the global table takes the global container, not the more specific
      // prefix another VRF has for the same numbers (another site, another gateway).
      {"global01.dc1", "10.5.0.1", std::nullopt, {"192.0.2.53", "198.51.100.53"}},
  };
  for (const auto& c : cases) {
    auto dev = Device(c.device);
    ASSERT_TRUE(dev) << c.device;
    auto a = FirstAddress(dev);
    const auto& d = a["dflt_net_conf"];
    EXPECT_EQ(d["default_route"], c.route) << c.device << ": " << a.dump();
    if (c.lan_route) {
      EXPECT_EQ(d["lan_route"], *c.lan_route) << c.device;
    } else {
      EXPECT_FALSE(d.contains("lan_route")) << c.device;
    }
    EXPECT_EQ(d["dns_resolvers"], nlohmann::json(c.resolvers)) << c.device;
    EXPECT_EQ(a["ip_address"],
              a["address"].get<std::string>().substr(0, a["address"].get<std::string>().find('/')));
  }
}

TEST_F(Population, PrefixSettingsAndRanges) {
  auto dev = Device("gw01.dc1");
  auto a = FirstAddress(dev);
  EXPECT_EQ(a["net_conf"]["gw"], "10.1.4.254");
  EXPECT_EQ(a["net_conf"]["dynpool"], "10.1.4.100-10.1.4.200");
  EXPECT_EQ(a["net_conf"]["routedness"], "routed");
  EXPECT_EQ(a["net_conf"]["gennat"], nullptr);
  const auto& p = a["address_prefix_config"];
  EXPECT_EQ(p["prefix"], "10.1.4.0/24");
  EXPECT_EQ(p["ip_prefix"], "10.1.4.0/24");
  EXPECT_EQ(p["ip_range"], "10.1.4.0-10.1.4.255");
  // The normalised pool is written back into the prefix's custom fields.
  EXPECT_EQ(p["custom_fields"]["dynpool"], "10.1.4.100-10.1.4.200");
  // NetBox 4.2 names the prefix's site as its scope; it is rendered as "site".
  EXPECT_EQ(p["site"]["name"], "DC1");
}

TEST_F(Population, AmbiguousOrMissingPrefixGivesNoPrefixData) {
  // Two prefixes of the same length in the address's own (global) table; a third one in
  // a VRF does not count.
  auto a = FirstAddress(Device("dup01.dc1"));
  EXPECT_FALSE(a.contains("address_prefix_config")) << a.dump();
  EXPECT_EQ(a["net_conf"], nullptr);
  EXPECT_EQ(a["dflt_net_conf"], nullptr);
  EXPECT_EQ(a["ip_address"], "");
}

TEST_F(Population, PrefixWithoutSiteFailsTheLookup) {
  auto [dev, err] = Await(client_.GetServerByName("nosite01"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errs::Is(err, errs::ErrInvalidNetBoxValue)) << err.Message();
  ASSERT_TRUE(dev);  // returned with the error
  EXPECT_FALSE(dev->Ifaces);
  EXPECT_TRUE(
      log_->Has("ERR: datasources.netbox.Client.GetServerByName: Received error when "
                "getting network interface information for 'nosite01': "));
}

TEST_F(Population, DeviceWithInterfacesRolesSiteChainAndPrimaries) {
  auto dev = Device("web01.dc1");
  ASSERT_TRUE(dev);
  auto j = testutil::ParseJson(ToJson(*dev));
  EXPECT_EQ(j["roles"], nlohmann::json({"db", "web", "web.front"}));
  EXPECT_FALSE(j["custom_fields"].contains("salt_roles"));
  EXPECT_EQ(j["ad_domain"], nullptr);  // blank
  EXPECT_EQ(j["saltmaster"], "primary");
  EXPECT_EQ(j["enable_salt_ssh"], true);
  EXPECT_EQ(j["position"], 12);
  ASSERT_EQ(j["net_ifaces"].size(), 2u);
  EXPECT_EQ(j["net_ifaces"][0]["addresses"].size(), 2u);
  EXPECT_FALSE(j["net_ifaces"][1].contains("addresses"));
  // IPv6 at the same site: the built-in list, whatever the site's own resolvers.
  const auto& v6 = j["net_ifaces"][0]["addresses"][1];
  EXPECT_EQ(v6["dflt_net_conf"]["default_route"], "2001:db8:1::1");
  EXPECT_EQ(v6["dflt_net_conf"]["dns_resolvers"], nlohmann::json({"2620:fe::fe", "2620:fe::9"}));
  // Primary references carry their address's defaults and the bare address.
  EXPECT_EQ(j["primary_ip4"]["ip_address"], "10.1.2.3");
  EXPECT_EQ(j["primary_ip4"]["net_conf"]["default_route"], "10.1.2.1");
  EXPECT_EQ(j["primary_ip6"]["ip_address"], "2001:db8:1::5");
  EXPECT_EQ(j["primary_ip"]["ip_address"], "2001:db8:1::5");  // NetBox prefers IPv6 here
  EXPECT_EQ(dev->GetPrimaryIP4()->String(), "10.1.2.3");
  EXPECT_EQ(dev->GetPrimaryIP6()->String(), "2001:db8:1::5");
  // Site, region and group chains up to their roots, each a full record.
  const auto& site = j["site"];
  EXPECT_EQ(site["region"]["name"], "Germany");
  EXPECT_EQ(site["region"]["_depth"], 1);
  EXPECT_EQ(site["region"]["parent"]["name"], "Europe");
  EXPECT_EQ(site["region"]["parent"]["parent"], nullptr);
  EXPECT_EQ(site["group"]["name"], "Building A");
  EXPECT_EQ(site["group"]["parent"]["name"], "Campus");
  EXPECT_EQ(site["custom_fields"]["dns_servers"], " 192.0.2.53 , 198.51.100.53 ");
  EXPECT_TRUE(
      log_->Has("INFO: datasources.netbox.Client.GetServerByName: Successfully found and "
                "populated a Server/Device from NetBox('web01.dc1')."));
}

TEST_F(Population, TenantAndItsGroupChain) {
  auto dev = Device("web01.dc1");
  auto [names, err] = Await(client_.GetTenant({}, dev));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(names.group, "Retail");
  EXPECT_EQ(names.tenant, "Acme");
  auto j = testutil::ParseJson(ToJson(*dev));
  EXPECT_EQ(j["tenant"]["group"]["name"], "Retail");
  EXPECT_EQ(j["tenant"]["group"]["parent"]["name"], "Customers");
  EXPECT_TRUE(j["tenant"].contains("custom_fields") == false);

  auto bare = Device("bare01");
  auto [n2, e2] = Await(client_.GetTenant({}, bare));
  EXPECT_FALSE(e2);
  EXPECT_EQ(n2.group, "");
  EXPECT_EQ(n2.tenant, "");
  EXPECT_FALSE(testutil::ParseJson(ToJson(*bare)).contains("tenant"));
  EXPECT_FALSE(testutil::ParseJson(ToJson(*bare)).contains("net_ifaces"));

  auto [vm, verr] = Await(client_.GetVmByName("web02.dc1"));
  ASSERT_FALSE(verr);
  auto [n3, e3] = Await(client_.GetTenant({}, vm));
  EXPECT_FALSE(e3);
  EXPECT_EQ(n3.group, "");
  EXPECT_EQ(n3.tenant, "Solo");
}

TEST_F(Population, SingleLookupNeedsExactlyOneMatch) {
  auto [none, err0] = Await(client_.GetServerByName("nope"));
  EXPECT_EQ(err0, errs::ErrInvalidNums);
  EXPECT_FALSE(none);
  EXPECT_TRUE(
      log_->Has("Received error when validating NetBox result for 'nope' with 0 results: "
                "invalid number of results"));
  // Two objects of one name (NetBox allows it across sites): a page with two results.
  sim_->Control().AddFault({.service = "netbox",
                            .path_prefix = "/api/dcim/devices/",
                            .nth = 1,
                            .status = 200,
                            .body = R"({"count":2,"next":null,"previous":null,"results":[)"
                                    R"({"id":1,"name":"twin"},{"id":2,"name":"twin"}]})"});
  auto [two, err2] = Await(client_.GetServerByName("twin"));
  EXPECT_EQ(err2, errs::ErrInvalidNums);
  EXPECT_FALSE(two);
  auto [vm, errv] = Await(client_.GetVmByName("web02.dc1"));
  ASSERT_FALSE(errv);
  EXPECT_TRUE(vm->IsVirtual());
  EXPECT_TRUE(
      log_->Has("INFO: datasources.netbox.Client.GetVmByName: Successfully found and "
                "populated a VM from NetBox ('web02.dc1')."));
}

TEST_F(Population, RequestCountsOfOneDevice) {
  auto dev = Device("web01.dc1");
  ASSERT_TRUE(dev);
  // 2 interfaces, 2 addresses, both in a prefix: 1 interface list, 1 address list (the
  // host's), 2 prefix queries; the device's site (1), its region chain (2) and group chain
  // (2); and the lookup itself. The prefixes' site is the device's site: one query reads an object
  // once, however many parts of the answer refer to it.
  EXPECT_EQ(Count("/api/dcim/devices/"), 1u);
  EXPECT_EQ(Count("/api/dcim/interfaces/"), 1u);
  EXPECT_EQ(Count("/api/ipam/ip-addresses/"), 1u);
  EXPECT_EQ(Count("/api/ipam/prefixes/"), 2u);
  EXPECT_EQ(Count("/api/dcim/sites/1/"), 1u);
  EXPECT_EQ(Count("/api/dcim/regions/1/") + Count("/api/dcim/regions/2/"), 2u);
  EXPECT_EQ(Count("/api/dcim/site-groups/1/") + Count("/api/dcim/site-groups/2/"), 2u);
  EXPECT_EQ(Requests().size(), 10u);
  // Every address still got the site's resolvers and its prefix's gateway.
  ASSERT_TRUE(dev->Ifaces);
  size_t addresses = 0;
  for (const auto& iface : *dev->Ifaces) {
    ASSERT_TRUE(iface.Addresses);
    for (const auto& ip : *iface.Addresses) {
      ++addresses;
      ASSERT_TRUE(ip.DefaultNetConf) << ip.Address;
      ASSERT_TRUE(ip.DefaultNetConf->Resolvers) << ip.Address;
      EXPECT_FALSE(ip.DefaultNetConf->Resolvers->empty()) << ip.Address;
    }
  }
  EXPECT_EQ(addresses, 2u);
  for (const auto& e : Requests()) EXPECT_EQ(e.status, 200) << e.path << "?" << e.query;
}

TEST_F(Population, IndependentFetchesOverlap) {
  // With latency, parallel requests overlap in time; sequential ones cannot.
  sim_->Control().SetLatency("netbox", 200);
  auto dev = Device("web01.dc1");
  ASSERT_TRUE(dev);
  auto overlap = [&](const std::string& first, const std::string& second) {
    std::vector<sim::LogEntry> hits;
    for (const auto& e : Requests()) {
      if (e.path.find(first) != std::string::npos || e.path.find(second) != std::string::npos) {
        hits.push_back(e);
      }
    }
    EXPECT_EQ(hits.size(), 2u) << first << " " << second;
    if (hits.size() != 2) return false;
    return hits[0].start < hits[1].end && hits[1].start < hits[0].end;
  };
  // The host's interfaces and its addresses; the prefix of each address.
  EXPECT_TRUE(overlap("/api/dcim/interfaces/", "/api/ipam/ip-addresses/"));
  EXPECT_TRUE(overlap("/api/ipam/prefixes/", "/api/ipam/prefixes/"));
}

TEST_F(Population, SeveralNamesAndFullListings) {
  auto [devs, err] = Await(client_.GetServerByNames("web01.dc1", {"web10.dc1", "nope"}));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0]->GetName(), "web01.dc1");
  EXPECT_EQ(devs[1]->GetName(), "web10.dc1");
  ASSERT_TRUE(devs[1]->Ifaces);
  // One query carries every name (and the page size).
  auto reqs = Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().query, "name=web01.dc1&name=web10.dc1&name=nope&limit=1000");

  // A listing of everything: population failures (nosite01) come back joined, with the list.
  auto [all, aerr] = Await(client_.GetServers());
  EXPECT_TRUE(errs::Is(aerr, errs::ErrInvalidNetBoxValue));
  EXPECT_EQ(all.size(), 11u);
  auto [vms, verr] = Await(client_.GetVms());
  EXPECT_FALSE(verr);
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0]->CPUCount, "2");
}

TEST_F(Population, LongNameListsAreSplit) {
  std::vector<std::string> more;
  for (int i = 0; i < 120; ++i) more.push_back("missing" + std::to_string(i));
  more.push_back("web10.dc1");
  auto [devs, err] = Await(client_.GetServerByNames("web01.dc1", more));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0]->GetName(), "web01.dc1");
  EXPECT_EQ(devs[1]->GetName(), "web10.dc1");
  EXPECT_EQ(Count("/api/dcim/devices/"), 3u);  // 122 names, at most 50 per query
}

TEST_F(Population, PrimaryAddressFallsBackToInterfaces) {
  Server s;
  IpAddressReference p6;
  p6.AddressFamily = 6;
  p6.Address = "2001:db8::9/64";
  s.PrimaryIP = p6;
  ServerNIC nic;
  IpAddress a;
  a.Family = NumberedValue{"IPv4", 4};
  a.Address = "192.0.2.77/24";
  nic.Addresses = std::vector<IpAddress>{a};
  s.Ifaces = std::vector<ServerNIC>{nic};
  EXPECT_EQ(s.GetPrimaryIP4()->String(), "192.0.2.77");
  EXPECT_EQ(s.GetPrimaryIP6()->String(), "2001:db8::9");
  s.Ifaces.reset();
  EXPECT_FALSE(s.GetPrimaryIP4());
}

// Sites and their groups and regions, and an address's prefix lookup, within the
// shared-object window: a second query of a device at the same site is served from the
// first one's answers until the window passes; devices and addresses are always asked for.
class SharedObjects : public NetBoxSimTest {};

TEST_F(SharedObjects, SiteChainServedWithinTheWindowOnly) {
  for (int ttl_s : {0, 5}) {
    SCOPED_TRACE(ttl_s);
    base::http::AnswerWindow::Clock::time_point now{std::chrono::hours(1)};
    auto window = std::make_shared<base::http::AnswerWindow>(
        base::http::AnswerWindow::Limits{std::chrono::seconds(ttl_s), 1000, 1 << 20},
        [&now] { return now; });
    Start(NetBoxWorld(), "", window);
    auto count = [this](const std::string& part) {
      size_t n = 0;
      for (const auto& e : Requests()) n += e.path.find(part) != std::string::npos;
      return n;
    };
    for (const char* name : {"web01.dc1", "web10.dc1"}) {
      auto [dev, err] = Await(client_.GetServerByName(name));
      ASSERT_FALSE(err) << name << ": " << err.Message();
    }
    const size_t sites = count("/api/dcim/sites/"), devices = count("/api/dcim/devices/");
    ASSERT_GT(sites, 0u);
    now += std::chrono::seconds(6);
    auto [dev, err] = Await(client_.GetServerByName("web01.dc1"));
    ASSERT_FALSE(err) << err.Message();
    if (ttl_s == 0) {
      // Every query reads the site again.
      EXPECT_EQ(count("/api/dcim/sites/"), sites * 3 / 2);
    } else {
      // Two queries read the site once; past the window the third reads it again.
      EXPECT_EQ(count("/api/dcim/sites/"), sites * 2);
      EXPECT_GT(window->stats().hits, 0u);
    }
    EXPECT_EQ(count("/api/dcim/devices/"), devices * 3 / 2);

    // An address's prefix lookup: kept within the window, asked again past it; addresses
    // are always asked for.
    sim_->Control().ClearLog();
    auto [again, aerr] = Await(client_.GetServerByName("web01.dc1"));
    ASSERT_FALSE(aerr) << aerr.Message();
    EXPECT_EQ(count("/api/ipam/prefixes/"), ttl_s == 0 ? 2u : 0u);
    EXPECT_EQ(count("/api/ipam/ip-addresses/"), 1u);
    EXPECT_EQ(ToJson(*again), ToJson(*dev));
    now += std::chrono::seconds(6);
    Await(client_.GetServerByName("web01.dc1"));
    EXPECT_EQ(count("/api/ipam/prefixes/"), ttl_s == 0 ? 4u : 2u);
  }
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
