// Listings, paging, error texts, glob and regular-expression searches, and the role
// queries against the simulated NetBox.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sim_world.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using testutil::NetBoxSimTest;
using testutil::NetBoxWorld;
using Strings = std::vector<std::string>;

class Search : public NetBoxSimTest {
 protected:
  void SetUp() override { Start(NetBoxWorld()); }

  static Strings Names(const std::vector<ItemPtr>& items) {
    Strings out;
    for (const auto& i : items) out.push_back(i->GetName() + (i->IsVirtual() ? " (vm)" : ""));
    return out;
  }
};

// 120 devices read with pages of the configured size: the first page gives the count,
// the others are fetched together, by offset from the first page's "next" link; the
// results keep NetBox's order whatever order the pages arrive in.
TEST_F(Search, PagesAfterTheFirstAreFetchedInParallelInOrder) {
  auto world = NetBoxWorld();
  auto& devices = world["netbox"]["devices"];
  devices = nlohmann::json::array();
  for (int i = 0; i < 120; ++i) {
    devices.push_back({{"name", "host" + std::to_string(1000 + i)},
                       {"device_type", "r640"},
                       {"role", "server"},
                       {"site", "dc2"}});
  }
  Start(world);
  sim_->Control().SetLatency("netbox", 100);
  const struct {
    uint64_t page_size;
    Strings queries;  // the first request's, then the others' in any order
  } cases[] = {
      {1000, {"limit=1000"}},
      // 0: the server's page size (50 in the simulator, as in NetBox).
      {0, {"", "limit=50&offset=50", "limit=50&offset=100"}},
      {40, {"limit=40", "limit=40&offset=40", "limit=40&offset=80"}},
      {120, {"limit=120"}},
      {119, {"limit=119", "limit=119&offset=119"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_size);
    client_.PageSize = c.page_size;
    sim_->Control().ClearLog();
    auto [items, err] = Await(client_.GetServerNames());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(items.size(), 120u);
    for (int i = 0; i < 120; ++i) {
      EXPECT_EQ(items[i].Name, "host" + std::to_string(1000 + i));
      EXPECT_EQ(items[i].Type, kTypeServer);
    }
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), c.queries.size());
    EXPECT_EQ(reqs[0].query, c.queries[0]);
    Strings rest;
    for (size_t k = 1; k < reqs.size(); ++k) {
      rest.push_back(reqs[k].query);
      // Sent after the first page was in, together (each starts before another ends).
      EXPECT_GE(reqs[k].start, reqs[0].end);
      for (size_t j = 1; j < reqs.size(); ++j) EXPECT_LT(reqs[k].start, reqs[j].end);
    }
    Strings want(c.queries.begin() + 1, c.queries.end());
    std::sort(rest.begin(), rest.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want);
  }
}

// A page that cannot be read fails the listing with that page's error, also when it is
// one of the pages fetched together.
TEST_F(Search, FailedPageAfterTheFirstFailsTheListing) {
  auto world = NetBoxWorld();
  world["netbox"]["page_size"] = 3;
  Start(world);
  client_.PageSize = 0;
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/dcim/devices/", .nth = 3, .status = 502});
  auto [items, err] = Await(client_.GetServerNames());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("(502: 502 Bad Gateway) for 'GET " + sim_->NetBoxUrl() +
                               "/api/dcim/devices/?limit=3&offset="),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(Requests().size(), 4u);  // 11 devices: every page was asked for
}

TEST_F(Search, ForbiddenAnswerErrorText) {
  Start(NetBoxWorld(), "ffffffffffffffffffffffffffffffffffffffff");
  auto [items, err] = Await(client_.GetServerNames());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "an API call returned a non-successful result (403: 403 Forbidden) for "
            "'GET " +
                sim_->NetBoxUrl() +
                "/api/dcim/devices/?limit=1000': "
                R"({"detail":"Invalid token"})");
  EXPECT_TRUE(log_->Has("ERR: datasources.netbox.Client.GetServerNames: "));
  EXPECT_FALSE(log_->Has("ffffffffff"));  // the token never reaches a log
}

TEST_F(Search, ForbiddenAnswerWithoutBody) {
  Start(NetBoxWorld());
  sim_->Control().AddFault({.service = "netbox",
                            .path_prefix = "/api/dcim/devices/",
                            .status = 403,
                            .empty_body = true});
  auto [items, err] = Await(client_.GetServerNames());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "an API call returned a non-successful result (403: 403 Forbidden) for "
            "'GET " +
                sim_->NetBoxUrl() + "/api/dcim/devices/?limit=1000'");
}

TEST_F(Search, TransportFailureAndBadBody) {
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/dcim/devices/", .nth = 1, .drop = true});
  auto [a, err] = Await(client_.GetServerNames());
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      log_->Has("ERR: datasources.netbox.Client.GetServerNames: Received error from "
                "NetBox API: "));
  sim_->Control().AddFault({.service = "netbox",
                            .path_prefix = "/api/dcim/devices/",
                            .nth = 1,
                            .status = 200,
                            .body = "<html>"});
  auto [b, err2] = Await(client_.GetServerNames());
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Message().find("decoding response"), std::string::npos) << err2.Message();
}

TEST_F(Search, NamesOfBothKinds) {
  auto [items, err] = Await(client_.GetNames());
  ASSERT_FALSE(err);
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(items.front().Type, kTypeServer);
  EXPECT_EQ(items.back().Type, kTypeVm);
  EXPECT_EQ(items.back().Name, "db01.dc2");
}

TEST_F(Search, GlobAndRegex) {
  struct Case {
    bool regex;
    const char* pattern;
    Strings want;
  } cases[] = {
      {false, "web*", {"web01.dc1", "web10.dc1", "web02.dc1 (vm)"}},
      {false, "web?", {}},
      {false, "web0?.dc1", {"web01.dc1", "web02.dc1 (vm)"}},
      {false, "{db,lone}0*", {"lone01.dc2", "db01.dc2 (vm)"}},
      {true, "eb0", {"web01.dc1", "web02.dc1 (vm)"}},
      {true, "^web1", {"web10.dc1"}},
      {true, "dc2$", {"lone01.dc2", "db01.dc2 (vm)"}},
  };
  for (const auto& c : cases) {
    auto [items, err] =
        Await(c.regex ? client_.GetItemsRegex(c.pattern) : client_.GetItemsGlob(c.pattern));
    ASSERT_FALSE(err) << c.pattern << ": " << err.Message();
    EXPECT_EQ(Names(items), c.want) << c.pattern;
  }
  // The device without a name is skipped with a warning.
  EXPECT_TRUE(log_->Has("WARNING: datasources.netbox.Client.GetItemsGlob: Server has no name!\n{"));
  EXPECT_TRUE(
      log_->Has("INFO: datasources.netbox.Client.GetItemsGlob: Successfully found 1 VMs "
                "and 2 Servers/Devices (3 total) from NetBox for glob pattern 'web*'."));
  EXPECT_TRUE(
      log_->Has("INFO: datasources.netbox.Client.GetItemsRegex: Successfully found 2 VMs "
                "and Servers/Devices from NetBox for regex pattern 'eb0'."));
}

// Each kind's matched names go to the sink as soon as they are matched, before any request
// for those objects is sent (work that needs only the names starts beside the fetch); a
// kind that matches nothing, or whose listing fails, hands over nothing.
TEST_F(Search, MatchedNamesGoToTheSinkBeforeTheirObjectsAreFetched) {
  struct Case {
    bool regex;
    const char* pattern;
    bool vm_listing_fails;
    std::set<Strings> want;  // one list per call, in any order of the calls
  } cases[] = {
      {false, "web*", false, {{"web01.dc1", "web10.dc1"}, {"web02.dc1"}}},
      {true, "dc2$", false, {{"lone01.dc2"}, {"db01.dc2"}}},
      {false, "web1*", false, {{"web10.dc1"}}},
      {false, "nothing*", false, {}},
      {false, "web*", true, {{"web01.dc1", "web10.dc1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Start(NetBoxWorld());
    if (c.vm_listing_fails) {
      sim_->Control().AddFault({.service = "netbox",
                                .path_prefix = "/api/virtualization/virtual-machines/",
                                .status = 500});
    }
    std::set<Strings> got;
    size_t calls = 0;
    NameSink sink = [&](Strings names) {
      ++calls;
      for (const auto& e : Requests()) {
        for (const auto& n : names) {
          EXPECT_EQ(e.query.find("name=" + n), std::string::npos) << "fetched before: " << n;
        }
      }
      got.insert(std::move(names));
    };
    auto [items, err] = Await(c.regex ? client_.GetItemsRegex(c.pattern, sink)
                                      : client_.GetItemsGlob(c.pattern, sink));
    EXPECT_EQ(bool(err), c.vm_listing_fails) << err.Message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, c.want.size());
    // Every name handed over was then fetched.
    for (const auto& names : got) {
      for (const auto& n : names) {
        bool fetched = false;
        for (const auto& e : Requests()) fetched |= e.query.find("name=" + n) != std::string::npos;
        EXPECT_TRUE(fetched) << n;
      }
    }
  }
}

TEST_F(Search, PatternErrors) {
  auto [g, gerr] = Await(client_.GetItemsGlob("web[0-"));
  ASSERT_TRUE(gerr);
  EXPECT_TRUE(
      log_->Has("ERR: datasources.netbox.Client.GetItemsGlob: Received error when "
                "compiling glob search pattern 'web[0-' for NetBox: " +
                gerr.Message()));
  auto [r, rerr] = Await(client_.GetItemsRegex("web(0"));
  ASSERT_TRUE(rerr);
  EXPECT_TRUE(
      log_->Has("ERR: datasources.netbox.Client.GetItemsRegex: Received error when "
                "compiling regex search pattern 'web(0' for NetBox: missing closing "
                "parenthesis at offset 5"));
  EXPECT_TRUE(Requests().empty());
}

// A name the expression cannot decide within PCRE2's match limit fails the search, naming
// the pattern: counting it as "no match" would silently leave hosts out of a roster.
TEST_F(Search, RegexMatchLimitFailsTheSearch) {
  auto world = NetBoxWorld();
  std::string name(40, 'a');
  name += "cb";
  world["netbox"]["virtual_machines"].push_back({{"name", name}, {"site", "dc1"}});
  Start(world);
  auto [items, err] = Await(client_.GetItemsRegex("(a+)+b"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(items.empty());
  EXPECT_NE(err.Message().find("regular expression \"(a+)+b\": match limit exceeded"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(
      log_->Has("ERR: datasources.netbox.Client.GetItemsRegex: Received error when "
                "matching VM names from NetBox: "));
  // The same expression decides every name of the standard world.
  Start(NetBoxWorld());
  auto [none, err2] = Await(client_.GetItemsRegex("(a+)+b"));
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(none.empty());
}

TEST_F(Search, SearchFailureOfOneKindFailsTheSearch) {
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/virtualization/virtual-machines/", .status = 500});
  auto [items, err] = Await(client_.GetItemsGlob("web*"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(items.empty());
  EXPECT_NE(err.Message().find("(500: 500 Internal Server Error)"), std::string::npos);
}

class RoleQueries : public NetBoxSimTest {};

TEST_F(RoleQueries, ListFromChoiceSetAndInlineChoices) {
  for (const char* version : {"4.2", "3.5"}) {  // choice set since 3.6; inline before
    Start(NetBoxWorld(version));
    auto [flat, err] = Await(client_.GetRoles(false));
    ASSERT_FALSE(err) << version << ": " << err.Message();
    EXPECT_EQ(flat, (Strings{"db", "db.pg", "web", "web.front"})) << version;
    auto [exploded, err2] = Await(client_.GetRoles(true));
    ASSERT_FALSE(err2);
    EXPECT_EQ(exploded, (Strings{"db", "db.pg", "web", "web.front"})) << version;
    EXPECT_EQ(Requests().front().query, "name=salt_roles&limit=1000");
  }
}

// A token that may read custom fields but not choice sets still gets the role list the
// field itself carries, with a warning; a NetBox that cannot be reached still fails it.
TEST_F(RoleQueries, UnreadableChoiceSetFallsBackToInlineChoices) {
  struct Case {
    const char* version;
    sim::FaultRule fault;
    bool ok;
    Strings want;
  } cases[] = {
      {"4.2",
       {.service = "netbox", .path_prefix = "/api/extras/custom-field-choice-sets/", .status = 403},
       true,
       {}},
      {"4.2",
       {.service = "netbox", .path_prefix = "/api/extras/custom-field-choice-sets/", .drop = true},
       false,
       {}},
      // Before 3.6 the choices are inline and no choice set is read.
      {"3.5",
       {.service = "netbox", .path_prefix = "/api/extras/custom-field-choice-sets/", .status = 403},
       true,
       {"db", "db.pg", "web", "web.front"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.fault.drop ? " drop" : " 403"));
    Start(NetBoxWorld(c.version));
    sim_->Control().AddFault(c.fault);
    auto [flat, err] = Await(client_.GetRoles(false));
    if (!c.ok) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(flat, c.want);
    const bool warned = log_->Has(
        "WARNING: datasources.netbox.Client.GetRoles: Could not read the choice set "
        "of custom field 'salt_roles'; using the 0 inline choice(s) of the field: "
        "an API call returned a non-successful result (403: 403 Forbidden)");
    EXPECT_EQ(warned, std::string(c.version) == "4.2");
  }
}

TEST_F(RoleQueries, NoDefinition) {
  auto world = NetBoxWorld();
  world["netbox"]["custom_fields"] = nlohmann::json::array();
  for (auto* list : {"devices", "virtual_machines"}) {
    for (auto& d : world["netbox"][list]) d.erase("custom_fields");
  }
  for (auto& p : world["netbox"]["prefixes"]) p.erase("custom_fields");
  for (auto& s : world["netbox"]["sites"]) s.erase("custom_fields");
  Start(world);
  auto [flat, err] = Await(client_.GetRoles(false));
  ASSERT_FALSE(err);
  EXPECT_EQ(flat, Strings{});
  auto [exploded, err2] = Await(client_.GetRoles(true));
  ASSERT_FALSE(err2);
  EXPECT_FALSE(exploded.has_value());
}

TEST_F(RoleQueries, MinionsByRole) {
  Start(NetBoxWorld());
  using Map = RoleMinions;
  struct Case {
    bool exploded;
    Strings roles;
    uint8_t bits;
    Map want;
  } cases[] = {
      // Exploded web.front also searches web; keys are the objects' own roles.
      {true,
       {"web.front"},
       3,
       {{"web.front", {"web02.dc1", "web01.dc1"}},
        {"db", {"db01.dc2", "web01.dc1"}},
        {"web", {"db01.dc2", "web10.dc1"}}}},
      {false, {"web.front"}, 3, {{"web.front", {"web02.dc1", "web01.dc1"}}, {"db", {"web01.dc1"}}}},
      // Devices only: the VM carrying the role is left out.
      {false, {"web.front"}, 1, {{"web.front", {"web01.dc1"}}, {"db", {"web01.dc1"}}}},
      {false, {"web.front"}, 2, {{"web.front", {"web02.dc1"}}}},
      // An object matched by two requested roles is listed twice under each of its roles.
      {false,
       {"db", "web"},
       2,
       {{"db", {"db01.dc2", "db01.dc2"}}, {"web", {"db01.dc2", "db01.dc2"}}}},
      // No roles: every role carried, with its minions (VMs first).
      {false,
       {},
       3,
       {{"web.front", {"web02.dc1", "web01.dc1"}},
        {"db", {"db01.dc2", "web01.dc1"}},
        {"web", {"db01.dc2", "web10.dc1"}},
        {"db.pg", {"lone01.dc2"}}}},
      {false, {"nobody"}, 3, {}},
  };
  for (const auto& c : cases) {
    auto [got, err] = Await(client_.GetRoleMinions(c.exploded, c.roles, {}, c.bits));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got, c.want) << "exploded " << c.exploded << " bits " << int(c.bits);
  }
}

TEST_F(RoleQueries, FiltersAreRepeatedPerKeyOnEveryRoleQuery) {
  Start(NetBoxWorld());
  FilterMap filters = {{"site", {"dc1", "dc2"}}, {"status", {"active"}}};
  auto [got, err] = Await(client_.GetRoleMinions(false, {"web", "db"}, filters, 1));
  ASSERT_FALSE(err) << err.Message();
  // Both roles go out in one request (the custom-field filter repeated).
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].path.find("/api/dcim/devices/"), std::string::npos);
  EXPECT_EQ(reqs[0].query,
            "cf_salt_roles=db&cf_salt_roles=web&site=dc1&site=dc2&status=active&limit=1000");
  auto [only_dc1, err2] = Await(client_.GetRoleMinions(false, {}, {{"site", {"dc1"}}}, 3));
  ASSERT_FALSE(err2);
  EXPECT_EQ(only_dc1, (RoleMinions{{"web.front", {"web02.dc1", "web01.dc1"}},
                                   {"db", {"web01.dc1"}},
                                   {"web", {"web10.dc1"}}}));
}

base::ErrTask RoleMinionsInto(const Client* c, Strings roles, uint8_t bits,
                              Result<RoleMinions>* out) {
  *out = co_await c->GetRoleMinions(false, std::move(roles), {}, bits);
  co_return nullptr;
}

base::ErrTask RolesInto(const Client* c, Result<std::optional<Strings>>* out) {
  *out = co_await c->GetRoles(false);
  co_return nullptr;
}

// Identical role queries in flight at the same time share one fetch and its answer; a
// query with other arguments, or one that starts later, fetches its own.
TEST_F(RoleQueries, IdenticalQueriesInFlightShareOneFetch) {
  Start(NetBoxWorld());
  sim_->Control().SetLatency("netbox", 50);
  const RoleMinions every = {{"web.front", {"web02.dc1", "web01.dc1"}},
                             {"db", {"db01.dc2", "web01.dc1"}},
                             {"web", {"db01.dc2", "web10.dc1"}},
                             {"db.pg", {"lone01.dc2"}}};
  const RoleMinions devices = {{"web.front", {"web01.dc1"}},
                               {"db", {"web01.dc1"}},
                               {"web", {"web10.dc1"}},
                               {"db.pg", {"lone01.dc2"}}};
  const Strings choices = {"db", "db.pg", "web", "web.front"};
  std::vector<Result<RoleMinions>> maps(4);
  std::vector<Result<std::optional<Strings>>> lists(3);
  std::vector<base::ErrTask> tasks;
  tasks.push_back(RoleMinionsInto(&client_, {}, 3, &maps[0]));
  tasks.push_back(RoleMinionsInto(&client_, {}, 3, &maps[1]));
  tasks.push_back(RoleMinionsInto(&client_, {}, 3, &maps[2]));
  tasks.push_back(RoleMinionsInto(&client_, {}, 1, &maps[3]));
  for (auto& l : lists) tasks.push_back(RolesInto(&client_, &l));
  ASSERT_FALSE(loop_.RunTask(base::FanOut(std::move(tasks))));
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_FALSE(maps[k].err) << maps[k].err.Message();
    EXPECT_EQ(maps[k].value, every) << k;
  }
  ASSERT_FALSE(maps[3].err);
  EXPECT_EQ(maps[3].value, devices);
  for (const auto& l : lists) {
    ASSERT_FALSE(l.err) << l.err.Message();
    EXPECT_EQ(l.value, choices);
  }
  // One listing of each kind for the three identical maps, one more of devices for the
  // devices-only map, one definition listing for the three role lists. The devices-only
  // map's listing is the same request as the others' device listing: when it goes out
  // while that one still waits for a connection, the HTTP client sends it once.
  EXPECT_EQ(Count("/api/virtualization/virtual-machines/"), 1u);
  const size_t device_listings = Count("/api/dcim/devices/");
  EXPECT_TRUE(device_listings == 1u || device_listings == 2u) << device_listings;
  EXPECT_EQ(Count("/api/extras/custom-fields/"), 1u);

  // Nothing is kept once the fetch is over.
  sim_->Control().ClearLog();
  auto [again, err] = Await(client_.GetRoleMinions(false, {}, {}, 3));
  ASSERT_FALSE(err);
  EXPECT_EQ(again, every);
  EXPECT_EQ(Count("/api/virtualization/virtual-machines/"), 1u);
}

// A failure is shared like an answer: every waiter gets the error.
TEST_F(RoleQueries, WaitersShareTheFailure) {
  Start(NetBoxWorld());
  sim_->Control().SetLatency("netbox", 50);
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/dcim/devices/", .status = 503});
  std::vector<Result<RoleMinions>> maps(2);
  std::vector<base::ErrTask> tasks;
  for (auto& m : maps) tasks.push_back(RoleMinionsInto(&client_, {"web"}, 3, &m));
  ASSERT_FALSE(loop_.RunTask(base::FanOut(std::move(tasks))));
  ASSERT_TRUE(maps[0].err);
  ASSERT_TRUE(maps[1].err);
  EXPECT_EQ(maps[0].err.Message(), maps[1].err.Message());
  EXPECT_EQ(Count("/api/dcim/devices/"), 1u);
}

TEST_F(RoleQueries, FailureOfOneKindFailsTheMap) {
  Start(NetBoxWorld());
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/dcim/devices/", .status = 503});
  auto [got, err] = Await(client_.GetRoleMinions(false, {"web"}, {}, 3));
  ASSERT_TRUE(err);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(
      log_->Has("ERR: datasources.netbox.Client.GetRoleMinions: Received error when "
                "fetching servers from NetBox based on role list: "));
}

TEST_F(RoleQueries, PerRoleSearches) {
  Start(NetBoxWorld());
  auto [items, err] = Await(client_.GetServersByRole("web", {}));
  ASSERT_FALSE(err);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "web10.dc1");
  EXPECT_EQ(items[0].Type, kTypeServer);
  auto [byroles, err2] = Await(client_.GetVmsByRoles({"web"}, {}));
  ASSERT_FALSE(err2);
  ASSERT_EQ(byroles.size(), 2u);  // db01.dc2 carries db and web
  EXPECT_EQ(byroles["db"].front().Type, kTypeVm);
  auto [cf, err3] = Await(client_.GetVmCf({}));
  ASSERT_FALSE(err3);
  EXPECT_EQ(cf.size(), 2u);
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
