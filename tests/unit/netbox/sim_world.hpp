// The NetBox world the client tests run against, and the harness that serves it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "datasources/netbox/client.hpp"
#include "simulator.hpp"
#include "test_util.hpp"

namespace pillarwell::testutil {

// Custom fields of Salt settings, site resolvers and prefix network settings; a small
// site/region/group/tenant tree; devices and VMs whose addresses cover the network
// configuration cases. Site DC1 has ID 1 (in the built-in resolver table), DC2 has ID 2
// (not in it).
inline nlohmann::json NetBoxWorld(const std::string& version = "4.2") {
  auto w = nlohmann::json::parse(R"({
  "token": "0123456789abcdef0123456789abcdef01234567",
  "custom_fields": [
    {"name": "salt_roles", "type": "multiselect",
     "object_types": ["dcim.device", "virtualization.virtualmachine"],
     "choices": ["web", "web.front", "db", "db.pg"]},
    {"name": "access_ad_domain", "type": "text",
     "object_types": ["dcim.device", "virtualization.virtualmachine"]},
    {"name": "salt_master", "type": "text",
     "object_types": ["dcim.device", "virtualization.virtualmachine"]},
    {"name": "salt_enable_ssh", "type": "boolean",
     "object_types": ["dcim.device", "virtualization.virtualmachine"]},
    {"name": "dns_servers", "type": "text", "object_types": ["dcim.site"]},
    {"name": "gennat", "type": "boolean", "object_types": ["ipam.prefix"]},
    {"name": "gw", "type": "text", "object_types": ["ipam.prefix"]},
    {"name": "gw_nat", "type": "text", "object_types": ["ipam.prefix"]},
    {"name": "dynpool", "type": "text", "object_types": ["ipam.prefix"]},
    {"name": "routedness", "type": "select", "choices": ["routed", "isolated"],
     "object_types": ["ipam.prefix"]}
  ],
  "regions": [{"name": "Germany", "parent": "europe"}, {"name": "Europe"}],
  "site_groups": [{"name": "Campus"}, {"name": "Building A", "parent": "campus"}],
  "tenant_groups": [{"name": "Customers"}, {"name": "Retail", "parent": "customers"}],
  "tenants": [{"name": "Acme", "group": "retail"}, {"name": "Solo"}],
  "manufacturers": [{"name": "Dell"}],
  "device_types": [{"model": "R640", "manufacturer": "dell"}],
  "device_roles": [{"name": "Server"}],
  "sites": [
    {"id": 1, "name": "DC1", "region": "germany", "group": "building-a",
     "custom_fields": {"dns_servers": " 192.0.2.53 , 198.51.100.53 "}},
    {"id": 2, "name": "DC2"}
  ],
  "vrfs": [{"name": "blue", "rd": "65000:1"}],
  "prefixes": [
    {"prefix": "10.1.2.0/24", "site": "dc1"},
    {"prefix": "2001:db8:1::/64", "site": "dc1"},
    {"prefix": "10.1.3.0/24", "site": "dc1", "custom_fields": {"gennat": true}},
    {"prefix": "10.1.4.0/24", "site": "dc1",
     "custom_fields": {"gw": "10.1.4.254", "dynpool": "10.1.4.100 10.1.4.200",
                       "routedness": "routed"}},
    {"prefix": "10.2.0.0/24", "site": "dc2"},
    {"prefix": "10.9.0.0/24", "site": "dc1", "custom_fields": {"gw": "10.9.0.1"}},
    {"prefix": "10.9.0.0/24", "site": "dc1", "vrf": "blue", "custom_fields": {"gw": "10.9.0.254"}},
    {"prefix": "172.16.0.0/12", "site": "dc2"},
    {"prefix": "172.16.5.0/24", "site": "dc1"},
    {"prefix": "10.7.0.0/24", "site": "dc1"},
    {"prefix": "10.7.0.0/24", "site": "dc2"},
    {"prefix": "10.7.0.0/24", "site": "dc2", "vrf": "blue"},
    {"prefix": "10.5.0.0/16", "site": "dc1", "custom_fields": {"gw": "10.5.0.1"}},
    {"prefix": "10.5.1.0/24", "site": "dc2", "vrf": "blue", "custom_fields": {"gw": "10.5.1.254"}},
    {"prefix": "10.8.0.0/24"}
  ],
  "devices": [
    {"name": "web01.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "tenant": "acme", "serial": "SN1", "position": 12,
     "custom_fields": {"salt_roles": ["web.front", "db"], "access_ad_domain": "  ",
                       "salt_master": "primary", "salt_enable_ssh": true},
     "interfaces": [
       {"name": "eth0", "addresses": ["10.1.2.3/24", "2001:db8:1::5/64"]},
       {"name": "eth1"}
     ],
     "primary_ip4": "10.1.2.3/24", "primary_ip6": "2001:db8:1::5/64"},
    {"name": "web10.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "custom_fields": {"salt_roles": ["web"]},
     "interfaces": [{"name": "eth0", "addresses": ["10.1.3.3/24"]}]},
    {"name": "gw01.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "interfaces": [{"name": "eth0", "addresses": ["10.1.4.3/24"]}]},
    {"name": "lone01.dc2", "device_type": "r640", "role": "server", "site": "dc2",
     "custom_fields": {"salt_roles": ["db.pg"]},
     "interfaces": [{"name": "eth0", "addresses": ["10.2.0.5/24"]}]},
    {"name": "vrf01.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "interfaces": [{"name": "eth0", "addresses": [{"address": "10.9.0.5/24", "vrf": "blue"}]}]},
    {"name": "nested01.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "interfaces": [{"name": "eth0", "addresses": ["172.16.5.9/24"]}]},
    {"name": "dup01.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "interfaces": [{"name": "eth0", "addresses": ["10.7.0.5/24"]}]},
    {"name": "global01.dc1", "device_type": "r640", "role": "server", "site": "dc1",
     "interfaces": [{"name": "eth0", "addresses": ["10.5.1.9/24"]}]},
    {"name": "nosite01", "device_type": "r640", "role": "server", "site": "dc2",
     "interfaces": [{"name": "eth0", "addresses": ["10.8.0.5/24"]}]},
    {"name": "bare01", "device_type": "r640", "role": "server", "site": "dc2"},
    {"name": "", "device_type": "r640", "role": "server", "site": "dc2"}
  ],
  "virtual_machines": [
    {"name": "web02.dc1", "site": "dc1", "role": "server", "vcpus": 2, "memory": 2048,
     "tenant": "solo",
     "custom_fields": {"salt_roles": ["web.front"]},
     "interfaces": [{"name": "ens3", "addresses": ["10.1.2.7/24"]}],
     "primary_ip4": "10.1.2.7/24"},
    {"name": "db01.dc2", "site": "dc2", "custom_fields": {"salt_roles": ["db", "web"]}}
  ]
})");
  w["version"] = version;
  return nlohmann::json{{"netbox", w}};
}

// A simulator serving a world, a loop, and a NetBox client set up against it.
class NetBoxSimTest : public ::testing::Test {
 protected:
  void Start(const nlohmann::json& world, const std::string& token = "",
             std::shared_ptr<base::http::AnswerWindow> shared_objects = nullptr) {
    auto [sim, err] = sim::Simulator::Start(world);
    ASSERT_FALSE(err) << err.Message();
    sim_ = std::move(sim);
    client_ = datasources::netbox::Client();
    client_.sharedObjects = std::move(shared_objects);
    client_.BaseURL = sim_->NetBoxUrl();
    client_.Token = token.empty() ? sim_->NetBoxToken() : token;
    log_ = std::make_shared<CaptureLogger>();
    client_.AddLogger({log_});
    ASSERT_FALSE(client_.Setup(loop_.executor()));
    sim_->Control().ClearLog();
  }

  // Runs one awaitable on the loop and returns its result.
  template <class T>
  T Await(base::Task<T> task) {
    std::optional<T> out;
    auto err = loop_.RunTask([](base::Task<T> t, std::optional<T>* o) -> base::ErrTask {
      o->emplace(co_await std::move(t));
      co_return nullptr;
    }(std::move(task), &out));
    EXPECT_FALSE(err) << err.Message();
    return std::move(*out);
  }

  std::vector<sim::LogEntry> Requests() { return sim_->Control().Log(); }
  // Requests whose path ends with `suffix` (e.g. "/api/ipam/prefixes/").
  size_t Count(const std::string& suffix) {
    size_t n = 0;
    for (const auto& e : Requests()) {
      if (e.service == "netbox" && e.path.size() >= suffix.size() &&
          e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++n;
      }
    }
    return n;
  }

  base::EventLoop loop_;  // declared first: outlives the client's HTTP client
  std::unique_ptr<sim::Simulator> sim_;
  datasources::netbox::Client client_;
  std::shared_ptr<CaptureLogger> log_;
};

}  // namespace pillarwell::testutil
