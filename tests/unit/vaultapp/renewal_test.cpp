// The token renewal rules, the renewal loop and its stop, against the Vault simulator.
#include "sim_fixture.hpp"
#include "vaultapp/errors.hpp"

namespace pillarwell::vaultapp {
namespace {

using namespace std::chrono_literals;
using testing::ShiftedTime;
using testing::SimTest;
using testing::StandardVault;

constexpr char kLogin[] = "PUT /v1/auth/approle/login";
constexpr char kLookup[] = "GET /v1/auth/token/lookup-self";
constexpr char kRenew[] = "PUT /v1/auth/token/renew-self";
constexpr char kRevoke[] = "PUT /v1/auth/token/revoke-self";

class RenewalTest : public SimTest {
 protected:
  void SetUp() override {
    Start(StandardVault());
    time_ = std::make_shared<ShiftedTime>(1);
    client_->SetTiming(time_, renewalLoop);
    ASSERT_FALSE(SetupClient());
    sim_->Control().ClearLog();
  }
  void Pass() {
    Run([&]() -> asio::awaitable<void> { co_await client_->RenewPass(); });
  }
  // Reads a KV secret with the current token.
  bool TokenWorks() {
    errs::Result<KVSecret> r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetSecret("secret", "list/a"); });
    return !r.err;
  }
  std::shared_ptr<ShiftedTime> time_;
};

TEST_F(RenewalTest, RenewsOnlyInTheLastQuarterOfTheLifetime) {
  for (auto shift : {0min, 30min, 44min}) {
    time_->Shift(shift);
    Pass();
  }
  EXPECT_EQ(CountRequests(kLookup), 3u);
  EXPECT_EQ(CountRequests(kRenew), 0u);
  EXPECT_EQ(log_->Count("vaultapp.Client.checkAuthRenew: Vault self-renewal not due; sleeping "
                        "for 15s."),
            3u);
  time_->Shift(45min + 5s);
  Pass();
  EXPECT_EQ(CountRequests(kRenew), 1u);
  EXPECT_EQ(CountRequests(kLogin), 0u);
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.checkAuthRenew: Vault self-renewal triggered by renewal "
                "period/ratio. "));
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.checkAuthRenew: Current Vault token is renewable; "
                "renewing for 1h0m0s."));
  EXPECT_TRUE(log_->Has("\n\tcanRenew: true\n\tcurrent time: "));
  EXPECT_TRUE(log_->Has("\n\tttl: 1h0m0s"));
  EXPECT_TRUE(TokenWorks());
}

TEST_F(RenewalTest, ExpiryWithANumericZoneOffset) {
  // Vault may write "expire_time" with the server's offset instead of "Z".
  for (std::string offset : {"-04:00", "+05:30"}) {
    nlohmann::json world = StandardVault();
    world["expire_time_offset"] = offset;
    TearDown();
    Start(world);
    client_->SetTiming(time_, renewalLoop);
    ASSERT_FALSE(SetupClient());
    time_->Shift(44min);
    Pass();
    EXPECT_EQ(CountRequests(kRenew), 0u) << offset;
    time_->Shift(45min + 5s);
    Pass();
    EXPECT_EQ(CountRequests(kRenew), 1u) << offset;
    EXPECT_FALSE(log_->Has("Received error when parsing out expires")) << offset;
  }
}

TEST_F(RenewalTest, LookupWithoutExpiryIsDue) {
  struct Case {
    bool renewable;
    const char* want;
  } cases[] = {{true, kRenew}, {false, kLogin}};
  for (const auto& c : cases) {
    sim_->Control().ClearFaults();
    sim_->Control().ClearLog();
    log_->Clear();
    Fault({.method = "GET",
           .path_prefix = "/v1/auth/token/lookup-self",
           .status = 200,
           .body = nlohmann::json{{"data", {{"creation_ttl", 3600}, {"renewable", c.renewable}}}}
                       .dump()});
    Pass();
    EXPECT_EQ(CountRequests(c.want), 1u) << c.renewable;
    EXPECT_EQ(CountRequests(c.renewable ? kLogin : kRenew), 0u) << c.renewable;
    EXPECT_TRUE(
        log_->Has("vaultapp.Client.checkAuthRenew: Received error when parsing out "
                  "expires, ttl, and renewAfter for Vault: " +
                  ErrInvalidExpiry.Message()));
    if (c.renewable) {
      EXPECT_TRUE(log_->Has("renewing for 0s."));
    }
    EXPECT_TRUE(
        log_->Has("vaultapp.Client.checkAuthRenew: Vault auth self-renewal successfully "
                  "completed."));
  }
  sim_->Control().ClearFaults();
  EXPECT_TRUE(TokenWorks());
}

// The renewal loop replaces a lost token by itself too (a request that meets it first
// recovers it on the spot: see the KV tests).
TEST_F(RenewalTest, ExpiredOrRevokedTokenIsReplacedByALogin) {
  for (int revoke = 0; revoke < 2; ++revoke) {
    sim_->Control().ClearLog();
    revoke ? sim_->Vault().RevokeTokens() : sim_->Vault().ExpireTokens();
    Pass();
    EXPECT_EQ(CountRequests(kLogin), 1u);
    EXPECT_TRUE(
        log_->Has("vaultapp.Client.checkAuthRenew: Received error when fetching self "
                  "token for Vault: "));
    EXPECT_TRUE(TokenWorks());
    EXPECT_EQ(CountRequests(kLogin), 1u);
  }
}

TEST_F(RenewalTest, StopWhileTheLoopWaitsEndsCleanlyAndRevokes) {
  size_t live = sim_->Vault().LiveTokens();
  errs::Error start_err, stop_err;
  Run([&]() -> asio::awaitable<void> {
    start_err = co_await client_->StartRenewAsync();
    stop_err = co_await client_->StopRenew();
  });
  ASSERT_FALSE(start_err);
  ASSERT_FALSE(stop_err) << stop_err.Message();
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.StopRenew: Waiting for up to 16s for Vault self-renewal "
                "to stop cleanly (if running)..."));
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.stopCheckAuthRenew: The Vault self-renewer has cleanly "
                "shutdown/stopped."));
  EXPECT_LE(log_->Count("still running"), 1u);
  EXPECT_FALSE(log_->Has("reached timeout"));
  long stopped = log_->IndexOf("vaultapp.Client.StopRenew: Vault self-renewal is now stopped.");
  long revoking = log_->IndexOf("vaultapp.Client.StopRenew: Revoking Vault token.");
  long inactive = log_->IndexOf("vaultapp.Client.StopRenew: Vault datasource now inactive.");
  EXPECT_TRUE(0 <= stopped && stopped < revoking && revoking < inactive) << log_->Dump();
  EXPECT_EQ(Requests(), std::vector<std::string>{kRevoke});
  EXPECT_EQ(sim_->Vault().LiveTokens(), live - 1);
  EXPECT_FALSE(client_->isSetup());
  EXPECT_EQ(client_->RevokeResult()->TryReceive(), std::optional<bool>(true));
  // A stopped client sets itself up again on the next operation.
  EXPECT_TRUE(TokenWorks());
  EXPECT_EQ(CountRequests(kLogin), 1u);
}

TEST_F(RenewalTest, BlockingStartReturnsAfterStop) {
  errs::Error start_err = errs::Error::New("not run"), stop_err;
  Run([&]() -> asio::awaitable<void> {
    co_await base::FanOut(2, [&](size_t i) -> base::ErrTask {
      if (i == 0) {
        start_err = co_await client_->StartRenew();
      } else {
        stop_err = co_await client_->StopRenew();
      }
      co_return nullptr;
    });
  });
  EXPECT_FALSE(start_err);
  EXPECT_FALSE(stop_err);
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.StartRenew: (post-blocking) Stopped Vault automatic auth "
                "self-renewal."));
  EXPECT_TRUE(log_->Has("The Vault self-renewer has cleanly shutdown/stopped."));
}

TEST_F(RenewalTest, LoopTicksAndRenewsUntilStopped) {
  // Waits a thousandth of their length: a tick every 15 ms.
  client_->SetTiming(std::make_shared<ShiftedTime>(1000), renewalLoop);
  Fault({.method = "GET",
         .path_prefix = "/v1/auth/token/lookup-self",
         .status = 200,
         .body = R"({"data": {"creation_ttl": 3600, "renewable": true}})"});
  errs::Error stop_err;
  Run([&]() -> asio::awaitable<void> {
    co_await client_->StartRenewAsync();
    // Bounded wait for a few passes of the loop.
    for (int i = 0; i < 2000 && CountRequests(kRenew) < 3; ++i) co_await base::Sleep(5ms);
    stop_err = co_await client_->StopRenew();
  });
  EXPECT_GE(CountRequests(kRenew), 3u);
  EXPECT_FALSE(stop_err);
  EXPECT_TRUE(log_->Has("vaultapp.Client.checkAuthRenew: Vault auth self-renewal loop ended."));
}

TEST_F(RenewalTest, StopWithoutLoopWaitsForTheBoundThenRevokes) {
  client_->SetTiming(std::make_shared<ShiftedTime>(1000), renewalLoop);
  errs::Error err;
  Run([&]() -> asio::awaitable<void> { err = co_await client_->StopRenew(); });
  ASSERT_FALSE(err);
  long timeout = log_->IndexOf(
      "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewal shutdown has reached timeout. "
      "Destructively tearing down. TOO BAD LOL MEMORY LEAKS");
  long exited = log_->IndexOf("vaultapp.Client.stopCheckAuthRenew: Exited loop at #");
  long revoked = log_->IndexOf("vaultapp.Client.StopRenew: Vault token revoked.");
  EXPECT_TRUE(0 <= timeout && timeout < exited && exited < revoked) << log_->Dump();
  EXPECT_EQ(Requests(), std::vector<std::string>{kRevoke});

  // Stopped again: the token is blank already.
  log_->Clear();
  Run([&]() -> asio::awaitable<void> { err = co_await client_->StopRenew(); });
  EXPECT_FALSE(err);
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.StopRenew: Token blank; seems to have already been "
                "revoked."));
  EXPECT_EQ(CountRequests(kRevoke), 1u);
}

TEST_F(RenewalTest, FailedRevocationIsReported) {
  client_->SetTiming(std::make_shared<ShiftedTime>(1000), renewalLoop);
  Fault({.method = "PUT", .path_prefix = "/v1/auth/token/revoke-self", .status = 500});
  errs::Error err;
  Run([&]() -> asio::awaitable<void> { err = co_await client_->StopRenew(); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Code: 500"), std::string::npos) << err.Message();
  EXPECT_TRUE(client_->isSetup());
  EXPECT_EQ(client_->RevokeResult()->TryReceive(), std::optional<bool>(false));
  EXPECT_FALSE(log_->Has("now inactive"));
}

}  // namespace
}  // namespace pillarwell::vaultapp
