// The license-inventory client against the simulated service.
#include "datasources/licenses/client.hpp"

#include <gtest/gtest.h>

#include "../netbox/test_util.hpp"
#include "base/async.hpp"
#include "simulator.hpp"

namespace pillarwell::datasources::licenses {
namespace {

TEST(Cleanup, NormalisesTheBaseUrl) {
  for (const char* in :
       {"https://inv.example.com/inventory", "https://inv.example.com/inventory/api/v1",
        "https://inv.example.com/inventory/api/v1///"}) {
    Client c;
    ASSERT_FALSE((c.BaseURL = in, c.Cleanup())) << in;
    EXPECT_EQ(c.BaseURL, "https://inv.example.com/inventory/api/v1/");
    ASSERT_FALSE(c.Cleanup());
    EXPECT_EQ(c.BaseURL, "https://inv.example.com/inventory/api/v1/");
  }
  Client root;
  root.BaseURL = "http://h";
  ASSERT_FALSE(root.Cleanup());
  EXPECT_EQ(root.BaseURL, "http://h/api/v1/");
  Client bad;
  bad.BaseURL = "inventory";
  EXPECT_TRUE(bad.Cleanup());
}

nlohmann::json World(const std::string& date_format = "Y-m-d") {
  auto lic = nlohmann::json::parse(R"({
    "token": "lic-token-1234567890",
    "rows": [
      {"name": "Office", "license_name": "web01.dc1", "seats": 5, "manufacturer": "Microsoft",
       "product_key": "AAAA-BBBB", "purchase_date": "2024-03-09",
       "created_at": "2024-03-09 14:05:00"},
      {"name": "Office", "license_name": "web01.dc1", "seats": 9, "product_key": "CCCC-DDDD",
       "created_at": "2023-01-01 00:00:00"},
      {"name": "Photoshop", "license_name": "web01.dc1", "seats": 1,
       "created_at": "2022-01-01 08:00:00"},
      {"name": "Acrobat", "license_name": "db01.dc2", "seats": 2}
    ]})");
  lic["date_format"] = date_format;
  lic["time_format"] = "g:iA";
  return nlohmann::json{{"licenses", lic}};
}

class Fetching : public ::testing::Test {
 protected:
  void Start(const nlohmann::json& world, const std::string& token = "") {
    auto [sim, err] = sim::Simulator::Start(world);
    ASSERT_FALSE(err) << err.Message();
    sim_ = std::move(sim);
    client_.BaseURL = sim_->LicensesUrl();
    client_.Token = token.empty() ? sim_->LicensesToken() : token;
    log_ = std::make_shared<testutil::CaptureLogger>();
    client_.AddLogger({log_});
  }
  errs::Result<std::optional<Minion>> Run(bool must, std::string id) {
    errs::Result<std::optional<Minion>> out;
    auto err =
        loop_.RunTask([](Client* c, bool m, std::string i, decltype(out)* o) -> base::ErrTask {
          if (m) {
            *o = co_await c->MustFetch(std::move(i));
          } else {
            *o = co_await c->Fetch(std::move(i));
          }
          co_return nullptr;
        }(&client_, must, std::move(id), &out));
    EXPECT_FALSE(err);
    return out;
  }

  base::EventLoop loop_;
  std::unique_ptr<sim::Simulator> sim_;
  Client client_;
  std::shared_ptr<testutil::CaptureLogger> log_;
};

TEST_F(Fetching, LicensesOfAMinion) {
  // The server shows dates in its own display style ("Sat Mar 09, 2024"): read "date".
  Start(World("D M d, Y"));
  auto [m, err] = Run(false, "web01.dc1");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(m);
  EXPECT_TRUE(client_.isSetup);  // Fetch set the client up
  EXPECT_EQ(m->ID, "web01.dc1");
  ASSERT_EQ(m->Licenses.size(), 2u);
  // Two rows named Office: the later row (oldest, the answer is newest first) wins.
  EXPECT_EQ(m->Licenses.at("Office").LicenseKey, "CCCC-DDDD");
  EXPECT_EQ(m->Licenses.at("Office").Seats, 9u);
  auto log = sim_->Control().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v1/licenses");
  EXPECT_EQ(log[0].query, "license_name=web01.dc1");
  // The readable dump names licenses, never their keys.
  EXPECT_TRUE(
      log_->Has("DEBUG: datasources.licenses.Client.Fetch: Found 2 result(s) when "
                "searching licenses for minion 'web01.dc1':\n"));
  EXPECT_FALSE(log_->Has("CCCC-DDDD"));
  EXPECT_FALSE(log_->Has("AAAA-BBBB"));

  auto [one, err1] = Run(false, "db01.dc2");
  ASSERT_FALSE(err1);
  EXPECT_EQ(
      ToJson(*one).find(R"({"mid":"db01.dc2","licenses":{"Acrobat":{"id":4,"name":"Acrobat",)"),
      0u);
}

TEST_F(Fetching, DatesWithTheirStoredValues) {
  Start(World("D M d, Y"));
  auto [m, err] = Run(false, "web01.dc1");
  ASSERT_FALSE(err);
  const License& photoshop = m->Licenses.at("Photoshop");
  ASSERT_TRUE(photoshop.Created);
  EXPECT_EQ(photoshop.Created->MarshalJSON(),
            R"({"datetime":"2022-01-01 08:00:00","formatted":"2022-01-01 08:00 AM"})");
}

TEST_F(Fetching, NoLicenses) {
  Start(World());
  auto [m, err] = Run(false, "nobody");
  EXPECT_EQ(err, errs::ErrNoMinion);
  EXPECT_FALSE(m);
  EXPECT_TRUE(
      log_->Has("DEBUG: datasources.licenses.Client.Fetch: No licenses found for minion "
                "'nobody'."));
  auto [m2, err2] = Run(true, "nobody");
  EXPECT_FALSE(err2);
  EXPECT_FALSE(m2);
}

TEST_F(Fetching, NonSuccessIsLoggedAndGivesNothing) {
  Start(World(), "wrong-token");
  auto [m, err] = Run(true, "web01.dc1");
  EXPECT_FALSE(err);
  EXPECT_FALSE(m);
  EXPECT_TRUE(
      log_->Has("ERR: datasources.licenses.Client.Fetch: Received non-OK (401 "
                "Unauthorized) result when searching licenses for minion 'web01.dc1': "
                R"({"status":"error","message":"Unauthorized."})"))
      << log_->All();
  EXPECT_FALSE(log_->Has("wrong-token"));
}

TEST_F(Fetching, LongErrorBodyIsQuotedUpTo4KiB) {
  Start(World());
  // An error page of 100 KiB with a two-byte character where the cut falls: the line quotes
  // the first 4 KiB up to that character and says how much was left out.
  const std::string body = std::string(4095, 'a') + "\xc3\xa9" + std::string(100000, 'b');
  sim_->Control().AddFault(
      {.service = "licenses", .status = 502, .body = body, .content_type = "text/html"});
  auto [m, err] = Run(true, "web01.dc1");
  EXPECT_FALSE(err);
  EXPECT_FALSE(m);
  EXPECT_TRUE(log_->Has("result when searching licenses for minion 'web01.dc1': " +
                        std::string(4095, 'a') + " ... (100002 more bytes)"))
      << log_->All().substr(0, 300);
  EXPECT_FALSE(log_->Has("bbbb"));
  EXPECT_LT(log_->All().size(), 5000u);
}

TEST_F(Fetching, SearchUrlBelowTheNormalisedRoot) {
  Start(World());
  client_.BaseURL = sim_->LicensesUrl() + "/inventory/api/v1///";
  auto [m, err] = Run(true, "web01.dc1");
  EXPECT_FALSE(err);  // the service has nothing there: a logged 404
  EXPECT_FALSE(m);
  auto log = sim_->Control().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/inventory/api/v1/licenses");
  EXPECT_EQ(log[0].query, "license_name=web01.dc1");
  EXPECT_TRUE(log_->Has("Received non-OK (404 Not Found) result when searching licenses"));
}

TEST_F(Fetching, TransportAndDecodeFailures) {
  Start(World());
  sim_->Control().AddFault({.service = "licenses", .nth = 1, .drop = true});
  auto [m, err] = Run(true, "web01.dc1");
  EXPECT_TRUE(err);
  EXPECT_FALSE(m);
  EXPECT_TRUE(
      log_->Has("ERR: datasources.licenses.Client.Fetch: Received error when fetching "
                "licenses for minion 'web01.dc1': "));
  sim_->Control().AddFault({.service = "licenses",
                            .nth = 1,
                            .status = 200,
                            .body = R"({"total":1,"rows":[{"name":"X","created_at":{}}]})"});
  auto [m2, err2] = Run(true, "web01.dc1");
  ASSERT_TRUE(err2);
  EXPECT_TRUE(errs::Is(err2, errs::ErrInvalidLicenseTime)) << err2.Message();
}

}  // namespace
}  // namespace pillarwell::datasources::licenses
