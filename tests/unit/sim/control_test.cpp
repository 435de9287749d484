// Fault rules and latency settings of the simulators' control state.
#include "control.hpp"

#include <gtest/gtest.h>

namespace pillarwell::sim {
namespace {

struct Call {
  const char* service;
  const char* method;
  const char* path;
};

struct FaultCase {
  const char* name;
  std::vector<FaultRule> rules;
  std::vector<Call> calls;
  std::vector<int> statuses;  // 0 = not failed, -1 = dropped
};

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, FiresOnTheMatchingRequests) {
  SimControl control;
  for (const auto& r : GetParam().rules) control.AddFault(r);
  std::vector<int> got;
  for (const auto& c : GetParam().calls) {
    FaultAction a = control.Match(c.service, c.method, c.path);
    got.push_back(a.drop ? -1 : (a.fail ? a.status : 0));
  }
  EXPECT_EQ(got, GetParam().statuses);
}

const Call kKv{"vault", "GET", "/v1/kv/data/a"};
const Call kLogin{"vault", "PUT", "/v1/auth/approle/login"};
const Call kNb{"netbox", "GET", "/api/dcim/devices/"};

INSTANTIATE_TEST_SUITE_P(
    Rules, FaultTest,
    testing::Values(
        FaultCase{
            "every", {{.service = "vault", .status = 503}}, {kKv, kLogin, kNb}, {503, 503, 0}},
        FaultCase{
            "nth", {{.service = "vault", .nth = 2, .status = 500}}, {kKv, kKv, kKv}, {0, 500, 0}},
        FaultCase{
            "times", {{.service = "*", .times = 2, .status = 502}}, {kNb, kKv, kNb}, {502, 502, 0}},
        FaultCase{"method", {{.method = "PUT", .status = 400}}, {kKv, kLogin}, {0, 400}},
        FaultCase{
            "prefix", {{.path_prefix = "/v1/auth/", .drop = true}}, {kKv, kLogin, kNb}, {0, -1, 0}},
        // Each rule counts its own matches; the first failing rule decides the answer.
        FaultCase{
            "first_wins",
            {{.service = "vault", .nth = 2, .status = 500}, {.service = "vault", .status = 503}},
            {kKv, kKv},
            {503, 500}},
        FaultCase{"delay_only", {{.service = "netbox", .status = 0, .delay_ms = 5}}, {kNb}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlTest, DelaysAddUpAndLatencyIsPerService) {
  SimControl control;
  control.AddFault({.service = "netbox", .status = 0, .delay_ms = 5});
  control.AddFault({.path_prefix = "/api/", .status = 0, .delay_ms = 7});
  EXPECT_EQ(control.Match("netbox", "GET", "/api/x").delay_ms, 12);
  control.SetLatency("*", 20);
  control.SetLatency("vault", 3);
  EXPECT_EQ(control.Latency("vault"), 3);
  EXPECT_EQ(control.Latency("netbox"), 20);
  control.SetLatency("", 0);  // all services: clears the per-service values too
  EXPECT_EQ(control.Latency("vault"), 0);
}

TEST(ControlTest, LogKeepsOrderAndFiltersBySequence) {
  SimControl control;
  for (const char* p : {"/a", "/b", "/c"}) control.Record(LogEntry{.service = "vault", .path = p});
  auto all = control.Log();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].path, "/c");
  auto later = control.Log(all[0].seq);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].path, "/b");
  control.ClearLog();
  EXPECT_TRUE(control.Log().empty());
}

}  // namespace
}  // namespace pillarwell::sim
