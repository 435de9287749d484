// NetBox's two kinds of API token: the form of a v2 token, the scheme each kind is sent in,
// and what a simulated NetBox of each generation answers the client's requests.
#include "datasources/netbox/token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim_world.hpp"

namespace pillarwell::datasources::netbox {
namespace {

using testutil::NetBoxSimTest;
using testutil::NetBoxWorld;

const std::string kV1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kKey = "4F9DAouzURLb";
const std::string kSecret = "zjebxBPzICiPbWz0Wtx0fTL7bCKXKGTYhNzkgC2S";
const std::string kV2 = "nbt_" + kKey + "." + kSecret;

TEST(Token, V2Form) {
  const struct {
    std::string token;
    const char* problem;  // "" = a v2 token
  } cases[] = {
      {kV2, ""},
      {"nbt_" + kKey + ".x", ""},
      {"nbt_" + kKey + "." + kSecret + kSecret, ""},
      {kV1, "does not begin"},
      {"NBT_" + kKey + "." + kSecret, "does not begin"},
      {"nbt_" + kKey + kSecret, "no \".\""},
      {"nbt_" + kKey.substr(1) + "." + kSecret, "its key"},
      {"nbt_" + kKey + "Z." + kSecret, "its key"},
      {"nbt_" + kKey.substr(1) + "-." + kSecret, "its key"},
      {"nbt_." + kSecret, "its key"},
      {"nbt_" + kKey + ".", "its token"},
      {"nbt_" + kKey + "." + kSecret + ".", "its token"},
      {"nbt_" + kKey + "." + kSecret + " ", "its token"},
      {"nbt_" + kKey + ".\xc3\xa9", "its token"},
  };
  for (const auto& c : cases) {
    const std::string problem = V2TokenProblem(c.token);
    if (!*c.problem) {
      EXPECT_EQ(problem, "") << c.token;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.token << ": " << problem;
      EXPECT_EQ(problem.find(kSecret.substr(0, 8)), std::string::npos) << problem;
    }
  }
}

TEST(Token, SchemeFollowsTheKind) {
  EXPECT_EQ(AuthorizationValue(kV2), "Bearer " + kV2);
  EXPECT_EQ(AuthorizationValue(kV1), "Token " + kV1);
  // Only NetBox's own prefix, in lower case, makes a v2 token (NetBox reads it so too).
  EXPECT_EQ(AuthorizationValue("NBT_" + kKey + "." + kSecret), "Token NBT_" + kKey + "." + kSecret);
  EXPECT_EQ(AuthorizationValue(kKey + "." + kSecret), "Token " + kKey + "." + kSecret);
}

class Tokens : public NetBoxSimTest {};

// The client's queries against NetBox generations holding tokens of each kind: the scheme
// it sends (from the simulator's request log) and NetBox's answer in its error.
TEST_F(Tokens, QueriesSendTheSchemeOfTheKindAndCarryNetBoxsAnswer) {
  const struct {
    const char* name;
    const char* version;
    std::vector<std::string> held;
    std::string configured;
    const char* scheme;
    const char* detail;  // "" = served
  } cases[] = {
      {"v2", "4.5.2", {kV2}, kV2, "Bearer", ""},
      {"v1 on 4.5", "4.5.2", {kV1, kV2}, kV1, "Token", ""},
      {"v1 before 4.5", "4.2", {kV1}, kV1, "Token", ""},
      {"wrong v2 token",
       "4.5.2",
       {kV2},
       "nbt_" + kKey + "." + kSecret.substr(1) + "A",
       "Bearer",
       "Invalid v2 token"},
      {"v1 where only v2 is held", "4.5.2", {kV2}, kV1, "Token", "Invalid v1 token"},
      {"v2 before 4.5",
       "4.2",
       {kV1},
       kV2,
       "Bearer",
       "Authentication credentials were not provided."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = NetBoxWorld(c.version);
    world["netbox"].erase("token");
    world["netbox"]["tokens"] = c.held;
    Start(world, c.configured);
    auto [names, err] = Await(client_.GetServerNames());
    if (!*c.detail) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(names.empty());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "an API call returned a non-successful result (403: 403 Forbidden) "
                "for 'GET " +
                    sim_->NetBoxUrl() + "/api/dcim/devices/?limit=1000': " + R"({"detail":")" +
                    c.detail + R"("})");
    }
    std::set<std::string> sent;
    for (const auto& e : Requests()) {
      if (e.service == "netbox") sent.insert(e.auth_scheme);
    }
    EXPECT_EQ(sent, std::set<std::string>{c.scheme});
    // Neither the token nor its token part reaches a log line (the client logs at debug).
    EXPECT_FALSE(log_->Has(c.configured)) << log_->All();
    EXPECT_FALSE(log_->Has(c.configured.substr(c.configured.size() - 20))) << log_->All();
  }
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
