// The simulators in-process: custom HTTP methods, dropped connections, direct state
// access, world validation and shutdown.
#include "simulator.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pillarwell::sim {
namespace {

std::string DemoWorld() {
  return std::string(std::getenv("PW_SOURCE_DIR")) + "/sim/worlds/demo.json";
}

class SimulatorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = Simulator::StartFile(DemoWorld());
    ASSERT_FALSE(err) << err.Message();
    sim_ = std::move(s);
  }

  std::string Login() {
    httplib::Client c(sim_->VaultUrl());
    Json body{{"role_id", sim_->VaultRoleId()}, {"secret_id", sim_->VaultSecretId()}};
    auto res = c.Post("/v1/auth/approle/login", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body)["auth"]["client_token"].get<std::string>() : "";
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(SimulatorTest, ListMethodAndListParameterAgree) {
  std::string token = Login();
  httplib::Client c(sim_->VaultUrl());
  httplib::Request req;
  req.method = "LIST";
  req.path = "/v1/saltstack/metadata/minion";
  req.headers.emplace("X-Vault-Token", token);
  auto listed = c.send(req);
  auto got = c.Get("/v1/saltstack/metadata/minion?list=true", {{"X-Vault-Token", token}});
  ASSERT_TRUE(listed && got);
  ASSERT_EQ(listed->status, 200);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(Json::parse(listed->body)["data"], Json::parse(got->body)["data"]);
  EXPECT_EQ(Json::parse(got->body)["data"]["keys"], Json::array({"dc1/", "dc2/"}));
}

TEST_F(SimulatorTest, DroppedConnectionGetsNoAnswerAndIsLogged) {
  sim_->Control().AddFault({.service = "licenses", .nth = 1, .drop = true});
  httplib::Client c(sim_->LicensesUrl());
  httplib::Headers auth{{"Authorization", "Bearer " + sim_->LicensesToken()}};
  auto first = c.Get("/api/v1/licenses?license_name=x", auth);
  EXPECT_FALSE(first);
  auto second = c.Get("/api/v1/licenses?license_name=x", auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  auto log = sim_->Control().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 0);
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log[1].query, "license_name=x");
  EXPECT_LE(log[1].start, log[1].end);
}

TEST_F(SimulatorTest, KvStateIsSharedBetweenApiAndHttp) {
  ASSERT_EQ(sim_->Vault().KvWrite("saltstack", "minion/dc1/new.dc1.example.com", Json{{"a", 1}}),
            "");
  std::string token = Login();
  httplib::Client c(sim_->VaultUrl());
  auto patched =
      c.Patch("/v1/saltstack/data/minion/dc1/new.dc1.example.com", {{"X-Vault-Token", token}},
              R"({"data":{"b":2}})", "application/merge-patch+json");
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200);
  EXPECT_EQ(sim_->Vault().KvRead("saltstack", "minion/dc1/new.dc1.example.com"),
            (Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(
      sim_->Vault().KvRecord("saltstack", "minion/dc1/new.dc1.example.com")["current_version"], 2);
  EXPECT_FALSE(sim_->Vault().KvRead("saltstack", "services/legacy"));  // soft-deleted
}

TEST_F(SimulatorTest, SealAndTokenSteering) {
  std::string token = Login();
  httplib::Client c(sim_->VaultUrl());
  httplib::Headers h{{"X-Vault-Token", token}};
  sim_->Vault().SetSealed(true);
  auto sealed = c.Get("/v1/auth/token/lookup-self", h);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->status, 503);
  EXPECT_EQ(sealed->body, R"({"errors":["Vault is sealed"]})");
  sim_->Vault().SetSealed(false);
  EXPECT_EQ(sim_->Vault().LiveTokens(), 1u);
  sim_->Vault().ExpireTokens();
  auto expired = c.Get("/v1/auth/token/lookup-self", h);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  EXPECT_EQ(sim_->Vault().LiveTokens(), 0u);
}

TEST_F(SimulatorTest, StopEndsIdleKeepAliveConnections) {
  httplib::Client c(sim_->NetBoxUrl());
  c.set_keep_alive(true);
  auto res = c.Get("/api/status/", {{"Authorization", "Token " + sim_->NetBoxToken()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  sim_->Stop();
  sim_->Stop();
  EXPECT_FALSE(c.Get("/api/status/"));
}

TEST(SimulatorWorldTest, MalformedWorldsAreRejected) {
  struct Case {
    const char* world;
    const char* message;
  } cases[] = {
      {R"({"netbox": {"version": "four"}})", "netbox.version"},
      {R"({"netbox": {"regions": [{"name": "A", "parent": "b"}]}})", "unknown or cyclic parent"},
      {R"({"netbox": {"prefixes": [{"prefix": "10.0.0.300/24"}]}})", "bad prefix"},
      {R"({"netbox": {"tenants": [{"name": "T", "group": "nope"}]}})",
       "unknown tenancy/tenant-groups"},
      {R"({"vault": {"expire_time_offset": "+25:00"}})", "bad offset"},
      {R"({"vault": {"kv": {"kv": {"deleted": ["nothing"]}}}})", "no secret nothing"},
      {R"({"vault": {"approle": {"roles": [{"token_ttl": "soon"}]}}})", "expected a duration"},
      {R"({"licenses": {"rows": [{"name": "L", "purchase_date": "26.04.2025"}]}})",
       "expected YYYY-MM-DD"},
      {R"({"licenses": {"style": "v9"}})", "expected v4 or v8"},
  };
  for (const auto& c : cases) {
    auto [sim, err] = Simulator::Start(Json::parse(c.world));
    EXPECT_FALSE(sim) << c.world;
    ASSERT_TRUE(err) << c.world;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
}

TEST(SimulatorWorldTest, RequestLogFileGetsOneLinePerRequest) {
  auto dir = std::filesystem::temp_directory_path() / ("pw-sim-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "requests.jsonl").string();
  {
    auto [sim, err] =
        Simulator::Start(Json::object(), SimOptions{.admin = false, .request_log = path});
    ASSERT_FALSE(err) << err.Message();
    httplib::Client c(sim->NetBoxUrl());
    c.Get("/api/dcim/sites/?q=a%20b");
    c.Get("/elsewhere");
  }
  std::ifstream in(path);
  std::string line;
  std::vector<Json> lines;
  while (std::getline(in, line)) lines.push_back(Json::parse(line));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["path"], "/api/dcim/sites/");
  EXPECT_EQ(lines[0]["query"], "q=a%20b");
  EXPECT_EQ(lines[0]["status"], 403);
  EXPECT_EQ(lines[1]["status"], 404);
  EXPECT_FALSE(lines[0].contains("seq"));
}

}  // namespace
}  // namespace pillarwell::sim
