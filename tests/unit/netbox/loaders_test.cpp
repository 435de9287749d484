// The batching loaders against the simulated NetBox: many hosts asked at once go out in
// multi-value requests and answer exactly what one-by-one lookups answer; a lone lookup is
// never held back; a failed batch fails each of its keys.
#include <gtest/gtest.h>

#include <map>

#include "datasources/netbox/token.hpp"
#include "sim_world.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using testutil::NetBoxSimTest;
using testutil::NetBoxWorld;

// Every named device of the test world.
std::vector<std::string> DeviceNames() {
  std::vector<std::string> out;
  const auto world = NetBoxWorld();
  for (const auto& d : world["netbox"]["devices"]) {
    if (!d["name"].get<std::string>().empty()) out.push_back(d["name"]);
  }
  return out;
}

// A device's record as JSON, or its error.
std::string Outcome(const Result<ServerPtr>& r) {
  if (r.err) return "error: " + r.err.Message();
  return r.value ? ToJson(*r.value) : "null";
}

base::ErrTask FetchInto(const Client* c, std::string name, std::string* out) {
  *out = Outcome(co_await c->GetServerByName(std::move(name)));
  co_return nullptr;
}

class Loaders : public NetBoxSimTest {
 protected:
  // Every device at once through `c`, by name.
  std::map<std::string, std::string> AllAtOnce(const Client& c) {
    const auto names = DeviceNames();
    std::map<std::string, std::string> out;
    for (const auto& n : names) out[n];
    std::vector<base::ErrTask> tasks;
    for (const auto& n : names) tasks.push_back(FetchInto(&c, n, &out[n]));
    Await(base::FanOut(std::move(tasks)));
    return out;
  }
  // A second client on the same simulator.
  Client Other(size_t batch_keys, std::shared_ptr<base::http::AnswerWindow> window = nullptr,
               size_t max_listed = kMaxListedPrefixes) {
    Client c;
    c.sharedObjects = std::move(window);
    c.MaxListedPrefixes = max_listed;
    c.BaseURL = sim_->NetBoxUrl();
    c.Token = sim_->NetBoxToken();
    c.BatchKeys = batch_keys;
    c.AddLogger({log_});
    EXPECT_FALSE(c.Setup(loop_.executor()));
    return c;
  }
  size_t Matching(const std::string& path_part, const std::string& query_part) {
    size_t n = 0;
    for (const auto& e : Requests()) {
      n += e.path.find(path_part) != std::string::npos &&
           e.query.find(query_part) != std::string::npos;
    }
    return n;
  }
};

TEST_F(Loaders, BatchedAnswersEqualOneByOne) {
  // A long window: the second round takes every prefix from the listing.
  auto window = std::make_shared<base::http::AnswerWindow>(
      base::http::AnswerWindow::Limits{std::chrono::seconds(600), 1000, 1 << 20});
  Start(NetBoxWorld(), "", window);
  // One by one, without batching: NetBox's answers to single lookups.
  Client single = Other(1);
  std::map<std::string, std::string> want;
  for (const auto& n : DeviceNames()) want[n] = Outcome(Await(single.GetServerByName(n)));
  const size_t single_requests = Requests().size();
  sim_->Control().ClearLog();

  auto first = AllAtOnce(client_);
  EXPECT_EQ(first, want);
  const size_t batched_requests = Requests().size();
  EXPECT_LT(batched_requests, single_requests);
  // Names, interfaces and addresses of several hosts went out in one request each; the
  // prefixes came from the listing once lookups queued up.
  EXPECT_GT(Matching("/api/dcim/devices/", "name=gw01.dc1&name="), 0u) << batched_requests;
  EXPECT_GT(Matching("/api/dcim/interfaces/", "device_id="), 0u);
  EXPECT_EQ(Matching("/api/ipam/ip-addresses/", "interface_id="), 0u);
  EXPECT_EQ(Matching("/api/ipam/prefixes/", ""), Matching("/api/ipam/prefixes/", "contains=") + 1);

  sim_->Control().ClearLog();
  auto second = AllAtOnce(client_);
  EXPECT_EQ(second, want);
  EXPECT_EQ(Matching("/api/ipam/prefixes/", ""), 0u) << "the listing is within its window";
}

TEST_F(Loaders, AListingLargerThanTheCapServesOnlyTheLookupsThatWaited) {
  auto window = std::make_shared<base::http::AnswerWindow>(
      base::http::AnswerWindow::Limits{std::chrono::seconds(600), 1000, 1 << 20});
  Start(NetBoxWorld());
  Client single = Other(1);
  std::map<std::string, std::string> want;
  for (const auto& n : DeviceNames()) want[n] = Outcome(Await(single.GetServerByName(n)));
  // The world has more than one prefix: a cap of one keeps no listing beyond its own round.
  ASSERT_GT(NetBoxWorld()["netbox"]["prefixes"].size(), 1u);
  Client capped = Other(kMaxBatchKeys, window, 1);
  for (int round = 0; round < 2; ++round) {
    sim_->Control().ClearLog();
    EXPECT_EQ(AllAtOnce(capped), want) << "round " << round;
    // Lookups queue up in each round, and the listing is read again: none was kept.
    EXPECT_GE(Matching("/api/ipam/prefixes/", ""), Matching("/api/ipam/prefixes/", "contains=") + 1)
        << "round " << round;
  }
}

TEST_F(Loaders, ALoneLookupGoesOutAtOnceAndIdenticalOnesShareIt) {
  Start(NetBoxWorld());
  auto r = Await(client_.GetServerByName("web01.dc1"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Matching("/api/dcim/devices/", "name=web01.dc1"), 1u);
  EXPECT_EQ(Matching("/api/dcim/devices/", "name=web01.dc1&name="), 0u);
  // Per host: one interface listing and one address listing, no per-interface reads.
  EXPECT_EQ(Matching("/api/dcim/interfaces/", "device_id="), 1u);
  EXPECT_EQ(Matching("/api/ipam/ip-addresses/", "device_id="), 1u);
  EXPECT_EQ(Matching("/api/ipam/ip-addresses/", "interface_id="), 0u);

  // The same name three times at once: one request of that name.
  sim_->Control().ClearLog();
  std::vector<std::string> outs(3);
  std::vector<base::ErrTask> tasks;
  for (auto& o : outs) tasks.push_back(FetchInto(&client_, "web10.dc1", &o));
  Await(base::FanOut(std::move(tasks)));
  for (const auto& o : outs) EXPECT_EQ(o, outs[0]);
  EXPECT_EQ(outs[0].rfind("error", 0), std::string::npos) << outs[0];
  EXPECT_EQ(Matching("/api/dcim/devices/", "name=web10.dc1"), 1u);
}

TEST_F(Loaders, AFailedBatchFailsEachOfItsKeys) {
  Start(NetBoxWorld());
  // Every address listing fails: every device asked at once reports it, none hangs.
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/ipam/ip-addresses/", .status = 500});
  auto got = AllAtOnce(client_);
  for (const auto& [name, outcome] : got) {
    if (name == "bare01") continue;  // no interfaces: its empty address listing still fails
    EXPECT_NE(outcome.find("500"), std::string::npos) << name << ": " << outcome;
  }
  EXPECT_LT(Matching("/api/ipam/ip-addresses/", ""), got.size());
}

base::ErrTask RawGet(const Client* c, std::string path, std::string name,
                     base::http::Response* out) {
  base::http::Request req;
  req.url = std::move(path);
  req.query = {{"name", std::move(name)}};
  req.headers = {{"Authorization", AuthorizationValue(c->Token)}, {"Accept", "application/json"}};
  auto r = co_await c->Handler()->Do(std::move(req));
  *out = std::move(r.value);
  co_return r.err;
}

TEST_F(Loaders, AVirtualChassisMemberIsReadInterfaceByInterface) {
  Start(NetBoxWorld());
  Client plain = Other(50);
  const std::string want = Outcome(Await(plain.GetServerByName("web01.dc1")));
  ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;
  // NetBox's answer for the device, as a member of a virtual chassis: a chassis member's
  // device_id selects the other members' interfaces too, so the host is not batched.
  base::http::Response page;
  ASSERT_FALSE(Await(RawGet(&client_, "dcim/devices/", "web01.dc1", &page)));
  auto j = nlohmann::json::parse(page.body);
  ASSERT_EQ(j["results"].size(), 1u);
  j["results"][0]["virtual_chassis"] = {{"id", 1}, {"name", "vc1"}};
  sim_->Control().AddFault(
      {.service = "netbox", .path_prefix = "/api/dcim/devices/", .status = 200, .body = j.dump()});
  sim_->Control().ClearLog();
  EXPECT_EQ(Outcome(Await(client_.GetServerByName("web01.dc1"))), want);
  EXPECT_EQ(Matching("/api/ipam/ip-addresses/", "interface_id="), 2u);
  EXPECT_EQ(Matching("/api/ipam/ip-addresses/", "device_id="), 0u);
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
