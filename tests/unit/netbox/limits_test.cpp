// What one query may ask of NetBox: role names per query, requests per query and in flight,
// links to other servers, and the role searches batched into few requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/url.hpp"
#include "datasources/netbox/api.hpp"
#include "sim_world.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using testutil::NetBoxSimTest;
using testutil::NetBoxWorld;
using Strings = std::vector<std::string>;

class Limits : public NetBoxSimTest {
 protected:
  // The most NetBox requests the simulator was serving at once.
  size_t PeakConcurrency() {
    std::vector<std::pair<sim::Clock::time_point, int>> edges;
    for (const auto& e : Requests()) {
      if (e.service != "netbox") continue;
      edges.emplace_back(e.start, 1);
      edges.emplace_back(e.end, -1);
    }
    std::sort(edges.begin(), edges.end());  // an end before a start at the same instant
    int cur = 0, peak = 0;
    for (const auto& [t, d] : edges) peak = std::max(peak, cur += d);
    return static_cast<size_t>(peak);
  }
  std::string Authority() {
    auto [u, err] = base::ParseUrl(sim_->NetBoxUrl());
    EXPECT_FALSE(err);
    return u.host + ":" + u.port;
  }
};

TEST_F(Limits, RoleListsOverTheLimitFailBeforeAnyRequest) {
  Start(NetBoxWorld());
  Strings many;
  for (int i = 0; i < 20000; ++i) many.push_back("role" + std::to_string(i));
  // 600 names that become 1200 with their parents.
  Strings deep;
  for (int i = 0; i < 600; ++i) deep.push_back("p" + std::to_string(i) + ".c");
  struct Case {
    const char* name;
    Strings roles;
    bool exploded;
  } cases[] = {
      {"20000 names", many, false},
      {"parents push 600 names over 1000", deep, true},
      {"a name longer than 256 bytes", {"web", std::string(300, 'r')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = Await(client_.GetRoleMinions(c.exploded, c.roles, {}, 3));
    ASSERT_TRUE(err);
    EXPECT_TRUE(errs::Is(err, ErrTooManyRoles)) << err.Message();
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(Requests().empty());
  }
  // The same 600 names without their parents are within the limit.
  auto [got, err] = Await(client_.GetRoleMinions(false, deep, {}, 3));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Count("/api/dcim/devices/"), 12u);  // 50 names per request
}

TEST_F(Limits, RoleSearchesAreBatchedWithTheSameAnswer) {
  Start(NetBoxWorld());
  // db and web among 118 roles nobody carries: sorted, db opens the first batch of 50 and
  // web closes the third.
  Strings roles = {"web", "db"};
  for (int i = 0; i < 118; ++i) roles.push_back("r" + std::to_string(i));
  auto [got, err] = Await(client_.GetRoleMinions(false, roles, {{"site", {"dc1", "dc2"}}}, 3));
  ASSERT_FALSE(err) << err.Message();
  // As one search per role would give: db01.dc2 carries db and web and is listed twice
  // under each; keys are the objects' own roles.
  EXPECT_EQ(got, (RoleMinions{{"db", {"db01.dc2", "db01.dc2", "web01.dc1"}},
                              {"web", {"db01.dc2", "db01.dc2", "web10.dc1"}},
                              {"web.front", {"web01.dc1"}}}));
  EXPECT_EQ(Count("/api/dcim/devices/"), 3u);
  EXPECT_EQ(Count("/api/virtualization/virtual-machines/"), 3u);
  for (const auto& r : Requests()) {
    const auto n = std::count(r.query.begin(), r.query.end(), '&') + 1;
    EXPECT_LE(n, 53) << r.query;  // at most 50 roles, the two site values and the page size
    EXPECT_NE(r.query.find("site=dc1&site=dc2"), std::string::npos) << r.query;
  }
}

TEST_F(Limits, RequestsInFlightStayBounded) {
  Start(NetBoxWorld());
  client_.Limits.max_in_flight = 2;
  client_.Limits.roles_per_request = 1;  // ten roles: ten requests per kind
  sim_->Control().SetLatency("netbox", 40);
  Strings roles;
  for (int i = 0; i < 10; ++i) roles.push_back("r" + std::to_string(i));
  auto [got, err] = Await(client_.GetRoleMinions(false, roles, {}, 3));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Requests().size(), 20u);
  EXPECT_LE(PeakConcurrency(), 2u);
}

TEST_F(Limits, RequestBudgetEndsAQueryWithOneError) {
  Start(NetBoxWorld());
  // web01.dc1 takes 10 requests (see Population.RequestCountsOfOneDevice).
  struct Case {
    size_t budget;
    bool ok;
  } cases[] = {{10, true}, {9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    sim_->Control().ClearLog();
    client_.Limits.max_requests = c.budget;
    auto [dev, err] = Await(client_.GetServerByName("web01.dc1"));
    EXPECT_LE(Requests().size(), c.budget);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(errs::Is(err, ErrRequestLimit)) << err.Message();
    EXPECT_EQ(err.Message(),
              "too many NetBox requests for one query: it needs more than 9 requests; narrow "
              "it down");
  }
  // A full listing with population under a small budget fails the same way, once: no
  // object in work reports the limit on its own.
  client_.Limits.max_requests = 8;
  sim_->Control().ClearLog();
  auto [all, err] = Await(client_.GetServers());
  ASSERT_TRUE(err);
  EXPECT_TRUE(errs::Is(err, ErrRequestLimit)) << err.Message();
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
  EXPECT_LE(Requests().size(), 8u);
  for (const auto& line : log_->Lines()) {
    EXPECT_FALSE(line.find("network interface information") != std::string::npos &&
                 line.find("too many NetBox requests") != std::string::npos)
        << line;
  }
}

// A device's "salt_roles" obey the role bounds too: each name with its parents is kept in
// memory, n/2 parents for a name of n bytes.
TEST_F(Limits, SaltRolesOverTheLimitAreNotApplied) {
  Start(NetBoxWorld());
  struct Case {
    size_t max_roles;
    size_t max_role_length;
    std::optional<Strings> roles;
    const char* warning;
  } cases[] = {
      {3, 256, Strings{"db", "web", "web.front"}, nullptr},
      {2, 256, std::nullopt, "\"salt_roles\" holds more than 2 roles with their parents"},
      {3, 8, std::nullopt, "\"salt_roles\" holds a role name of 9 bytes (limit 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_roles);
    client_.Limits.max_roles = c.max_roles;
    client_.Limits.max_role_length = c.max_role_length;
    auto [dev, err] = Await(client_.GetServerByName("web01.dc1"));
    ASSERT_FALSE(err) << err.Message();
    const Server* s = dev.get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->SaltRoles, c.roles);
    EXPECT_EQ(s->SaltMaster, "primary");  // the other Salt fields still apply
    if (c.warning) {
      EXPECT_TRUE(log_->Has("Salt roles of 'web01.dc1' not applied: " +
                            errs::ErrInvalidNetBoxValue.Message() + ": " + c.warning));
      EXPECT_EQ(s->CustomFields->count("salt_roles"), 1u);
    } else {
      EXPECT_FALSE(log_->Has("Salt roles of 'web01.dc1' not applied")) << log_->All();
    }
  }
}

TEST_F(Limits, LinksToAnotherServerAreNotFollowed) {
  auto world = NetBoxWorld();
  world["netbox"]["page_size"] = 5;  // the device listing has three pages
  Start(world);
  client_.PageSize = 0;  // the server's pages, so that there are links to follow
  // Another server that would receive the token.
  auto [other, oerr] = sim::Simulator::Start(NetBoxWorld());
  ASSERT_FALSE(oerr);
  auto [other_url, perr] = base::ParseUrl(other->NetBoxUrl());
  ASSERT_FALSE(perr);
  const std::string here = Authority();
  struct Case {
    std::string base;
    bool next_only;
    bool followed;
  } cases[] = {
      {"http://" + other_url.host + ":" + other_url.port, true, false},       // another port
      {"http://localhost:" + here.substr(here.find(':') + 1), true, false},   // another host name
      {"https://" + here, true, false},                                       // another scheme
      {"http://" + here, true, true},                                         // the same server
      {"http://localhost:" + here.substr(here.find(':') + 1), false, false},  // nested "url"s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    sim_->NetBox().SetLinkBase(c.base, c.next_only);
    sim_->Control().ClearLog();
    auto [dev, err] = Await(client_.GetServers());
    if (c.followed) {
      EXPECT_TRUE(errs::Is(err, errs::ErrInvalidNetBoxValue)) << err.Message();  // nosite01
      EXPECT_EQ(dev.size(), 11u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(errs::Is(err, ErrForeignLink)) << err.Message();
    EXPECT_NE(err.Message().find("not following \"" + c.base + "/api/"), std::string::npos)
        << err.Message();
    EXPECT_TRUE(other->Control().Log().empty());
    for (const auto& e : Requests()) {
      EXPECT_EQ(e.path.rfind("/api/", 0), 0u);  // served here, never at the link's target
    }
  }
  sim_->NetBox().SetLinkBase("", false);
  sim_->NetBox().SetLinkBase("", true);
}

TEST(SameServer, DefaultPortsAndCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://nb.example/api/", "http://nb.example:80/api/x/?offset=5", true},
      {"https://NB.example/api/", "https://nb.example:443/api/", true},
      {"https://nb.example:8443/api/", "https://nb.example:8443/other", true},
      {"https://nb.example/api/", "http://nb.example/api/", false},
      {"http://nb.example/api/", "http://nb.example:8080/api/", false},
      {"http://nb.example/api/", "http://nb.example.evil/api/", false},
      {"http://[::1]:8000/api/", "http://[::1]:8000/api/", true},
  };
  for (const auto& c : cases) {
    auto [a, ea] = base::ParseUrl(c.a);
    auto [b, eb] = base::ParseUrl(c.b);
    ASSERT_FALSE(ea || eb) << c.a << " " << c.b;
    EXPECT_EQ(SameServer(a, b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace pillarwell::datasources::netbox

namespace pillarwell::datasources::netbox {
namespace {

TEST(SharedObjectUrl, OnlyOneObjectOfASharedKind) {
  const struct {
    const char* url;
    bool shared;
  } cases[] = {
      {"http://nb.example/api/dcim/sites/3/", true},
      {"http://nb.example/api/dcim/site-groups/12/", true},
      {"http://nb.example/api/dcim/regions/1/", true},
      {"http://nb.example/api/tenancy/tenants/7/", true},
      {"http://nb.example/api/tenancy/tenant-groups/70/", true},
      {"/dcim/sites/3/", true},
      {"http://nb.example/netbox/api/dcim/sites/3/", true},
      // Not one object, or not a shared kind.
      {"http://nb.example/api/dcim/sites/", false},
      {"http://nb.example/api/dcim/sites/?name=dc1", false},
      {"http://nb.example/api/dcim/sites/3/?brief=1", true},
      {"http://nb.example/api/dcim/sites/x3/", false},
      {"http://nb.example/api/dcim/sites/3", false},
      {"http://nb.example/api/dcim/devices/3/", false},
      {"http://nb.example/api/ipam/prefixes/3/", false},
      {"http://nb.example/api/extras/custom-field-choice-sets/3/", false},
      {"http://nb.example/api/dcim/sites/3/extra/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSharedObjectUrl(c.url), c.shared) << c.url;
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
