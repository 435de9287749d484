// The Vault client against the Vault simulator: set-up, plain paths, KV version 2, recursive
// reads, PKI chains, private keys and realms.
#include <openssl/evp.h>

#include <functional>
#include <set>

#include "base/crypto.hpp"
#include "base/http/client.hpp"
#include "multierr/multi_error.hpp"
#include "sim_fixture.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/response_error.hpp"

namespace pillarwell::vaultapp {
namespace {

using nlohmann::json;
using testing::SimTest;
using testing::StandardVault;

class SetupTest : public SimTest {};

TEST_F(SetupTest, LogsInThenChecksInitAndSeal) {
  Start(StandardVault());
  ASSERT_FALSE(SetupClient());
  EXPECT_TRUE(client_->isSetup());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"PUT /v1/auth/approle/login", "GET /v1/sys/init",
                                                  "GET /v1/sys/seal-status"}));
  EXPECT_TRUE(log_->Has("vaultapp.Client.Setup: Successfully set up Vault data source."));
  // Set up already: nothing is sent again.
  ASSERT_FALSE(SetupClient());
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(SetupTest, FailsAfterLoginOnUninitialisedOrSealedVault) {
  struct Case {
    std::string path, body;
    errs::Error want;
  } cases[] = {
      {"/v1/sys/init", R"({"initialized": false})", ErrNoInit},
      {"/v1/sys/seal-status", R"({"type":"shamir","initialized":true,"sealed":true,"t":1,"n":1})",
       ErrSealed},
  };
  for (const auto& c : cases) {
    Start(StandardVault());
    Fault({.method = "GET", .path_prefix = c.path, .status = 200, .body = c.body});
    errs::Error err = SetupClient();
    EXPECT_EQ(err, c.want) << c.path;
    EXPECT_FALSE(client_->isSetup());
    EXPECT_EQ(Requests().front(), "PUT /v1/auth/approle/login");
    EXPECT_TRUE(log_->Has("vaultapp.Client.Setup: Received error when setting up Vault: " +
                          c.want.Message()))
        << log_->Dump();
    TearDown();
  }
}

TEST_F(SetupTest, LoginFailures) {
  Start(StandardVault());
  // A login reply without a token.
  Fault({.method = "PUT",
         .path_prefix = "/v1/auth/approle/login",
         .times = 1,
         .status = 200,
         .body = R"({"auth": null, "data": null})"});
  EXPECT_EQ(SetupClient(), ErrNoCreds);
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.auth: Failed to auth to Vault successfully; check "
                "credentials."));
  // Wrong credentials: Vault's own error, with its message.
  client_->AppRole->SecretID = "wrong";
  errs::Error err = SetupClient();
  ASSERT_TRUE(err);
  EXPECT_NE(errs::As<ResponseError>(err), nullptr) << err.Message();
  EXPECT_NE(err.Message().find("Code: 400"), std::string::npos) << err.Message();
  EXPECT_TRUE(log_->Has("vaultapp.Client.auth: Received error during Vault auth for login: "));
  EXPECT_FALSE(log_->Has("wrong"));
  // The next attempt with good credentials succeeds.
  client_->AppRole->SecretID = sim_->VaultSecretId();
  EXPECT_FALSE(SetupClient());
}

// A standby node answers with a redirect to the active one. That is an error naming the
// status and the target, not an empty reply ("no credentials"), and it is not followed:
// the token must never travel to an address other than the configured one.
TEST_F(SetupTest, RedirectIsAnErrorAndNotFollowed) {
  Start(StandardVault());
  const std::string active = "http://127.0.0.2:8200/v1/auth/approle/login";
  struct Case {
    int status;
    bool empty_body;
  } cases[] = {{307, true}, {302, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sim_->Control().ClearLog();
    Fault({.method = "PUT",
           .path_prefix = "/v1/auth/approle/login",
           .times = 1,
           .status = c.status,
           .empty_body = c.empty_body,
           .location = active});
    errs::Error err = SetupClient();
    ASSERT_TRUE(err);
    EXPECT_NE(err, ErrNoCreds);
    EXPECT_NE(err.Message().find(base::http::StatusText(c.status)), std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find("\"" + active + "\""), std::string::npos) << err.Message();
    EXPECT_FALSE(client_->isSetup());
    EXPECT_EQ(Requests(), std::vector<std::string>{"PUT /v1/auth/approle/login"});
    EXPECT_TRUE(log_->Has("vaultapp.Client.auth: Received error during Vault auth for login: "));
  }
  // Without the redirect the login goes through.
  EXPECT_FALSE(SetupClient());
}

TEST_F(SetupTest, ConcurrentCallersShareOneLogin) {
  Start(StandardVault());
  std::vector<errs::Error> errs(8);
  Run([&]() -> asio::awaitable<void> {
    co_await base::FanOut(errs.size(), [&](size_t i) -> base::ErrTask {
      errs[i] = co_await client_->Setup();
      co_return nullptr;
    });
  });
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(CountRequests("PUT /v1/auth/approle/login"), 1u);
}

class KvTest : public SimTest {
 protected:
  void SetUp() override {
    Start(StandardVault());
    ASSERT_FALSE(SetupClient());
    sim_->Control().ClearLog();
  }
};

TEST_F(KvTest, ListSortsSecretsAndFolders) {
  struct Case {
    std::string path;
    std::vector<std::string> secrets, folders;
    errs::Error want;
  } cases[] = {
      {"metadata/list", {"a"}, {"b", "c"}, nullptr},
      {"///metadata/list", {"a"}, {"b", "c"}, nullptr},
      {"metadata/nothing/here", {}, {}, ErrNoPath},
  };
  for (const auto& c : cases) {
    ListResult r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->List("secret", c.path); });
    EXPECT_EQ(r.err, c.want) << c.path;
    EXPECT_EQ(r.secrets, c.secrets) << c.path;
    EXPECT_EQ(r.folders, c.folders) << c.path;
  }
  EXPECT_TRUE(log_->Has("vaultapp.Client.List: Listing contents of '/secret/metadata/list'."));
  // An existing empty folder, a reply without keys, and a reply with a non-text entry.
  struct Reply {
    std::string body;
    bool fails;
  } replies[] = {{R"({"data": {"keys": []}})", false},
                 {R"({"data": {}})", false},
                 {R"({"data": {"keys": ["a", 7]}})", true}};
  for (const auto& rep : replies) {
    sim_->Control().ClearFaults();
    Fault({.method = "LIST",
           .path_prefix = "/v1/secret/metadata/odd",
           .status = 200,
           .body = rep.body});
    ListResult r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->List("secret", "metadata/odd"); });
    EXPECT_EQ(static_cast<bool>(r.err), rep.fails) << rep.body;
    EXPECT_TRUE(r.secrets.empty() && r.folders.empty()) << rep.body;
  }
}

TEST_F(KvTest, ReadOfMissingPathIsNoReplyAndNoError) {
  SecretResult have, missing;
  Run([&]() -> asio::awaitable<void> {
    have = co_await client_->Read("secret", "data/list/a");
    missing = co_await client_->Read("secret", "data/list/none");
  });
  ASSERT_FALSE(have.err);
  ASSERT_TRUE(have.value);
  EXPECT_EQ(have.value->Get("data")->at("k"), "v");
  EXPECT_FALSE(missing.err);
  EXPECT_FALSE(missing.value);
}

TEST_F(KvTest, GetSecretMapsNotFoundAndPassesOtherErrors) {
  Fault({.method = "GET", .path_prefix = "/v1/secret/data/denied", .status = 403});
  struct Case {
    std::string path;
    bool found;
    errs::Error want;  // null with found == false: another error
  } cases[] = {
      {"list/a", true, nullptr},
      {"list/none", false, ErrNoSecret},
      {"gone", false, ErrNoSecret},  // latest version soft-deleted
      {"denied", false, nullptr},
  };
  for (const auto& c : cases) {
    errs::Result<KVSecret> r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetSecret("secret", c.path); });
    if (c.found) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.value.Data, json({{"k", "v"}}));
      ASSERT_TRUE(r.value.VersionMetadata);
      EXPECT_EQ(r.value.VersionMetadata->Version, 1);
    } else if (c.want) {
      EXPECT_EQ(r.err, c.want) << c.path;
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Message().find("Code: 403. Errors:\n\n* permission denied"),
                std::string::npos)
          << r.err.Message();
    }
  }
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.GetSecret: Error when attempting to get 'denied' at "
                "mount 'secret': "));
  EXPECT_EQ(log_->Count("vaultapp.Client.GetSecret: Error"), 1u);
}

// JSON values built outside coroutines (GCC 12 mishandles braced JSON literals in
// coroutine frames).
json One(const std::string& k, const std::string& v) {
  json j = json::object();
  j[k] = v;
  return j;
}
json Text(const std::string& v) { return json(v); }
json Wrapped(json data) {
  json j = json::object();
  j["data"] = std::move(data);
  return j;
}

// A clock that stands still unless the test moves it.
class FrozenTime final : public TimeSource {
 public:
  TimePoint Now() override { return now_; }
  std::unique_ptr<asio::steady_timer> NewTimer(base::Executor ex,
                                               std::chrono::nanoseconds d) override {
    return std::make_unique<asio::steady_timer>(ex, d);
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  TimePoint now_ =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
};

// A revoked or expired token is noticed by the first request it fails: the token is checked
// with lookup-self, one login serves every caller denied meanwhile, and each request is sent
// once more (reads, lists, writes and patches alike).
TEST_F(KvTest, LostTokenIsReplacedByOneLoginAndTheRequestsSentAgain) {
  auto clock = std::make_shared<FrozenTime>();
  client_->SetTiming(clock, renewalLoop);
  for (const char* how : {"revoked", "expired"}) {
    SCOPED_TRACE(how);
    clock->Advance(std::chrono::seconds(1));
    if (std::string(how) == "revoked") {
      sim_->Vault().RevokeTokens();
    } else {
      sim_->Vault().ExpireTokens();
    }
    sim_->Control().ClearLog();
    std::vector<errs::Error> errs(8);
    std::vector<std::string> read(4);
    Run([&]() -> asio::awaitable<void> {
      co_await base::FanOut(errs.size(), [&](size_t i) -> base::ErrTask {
        switch (i % 4) {
          case 0: {
            auto r = co_await client_->GetSecret("secret", "list/a");
            errs[i] = r.err;
            if (!r.err) read[i % 4] = r.value.Data.value("k", std::string());
            break;
          }
          case 1: {
            ListResult r = co_await client_->List("secret", "metadata/list");
            errs[i] = r.err;
            if (!r.err) read[i % 4] = r.secrets.empty() ? "" : r.secrets[0];
            break;
          }
          case 2:
            errs[i] =
                co_await client_->WriteSecret("secret", "lost/" + std::to_string(i), One("k", "w"));
            break;
          default:
            errs[i] = co_await client_->UpdateSecret("secret", "upd/existing",
                                                     "p" + std::to_string(i), Text("x"));
        }
        co_return nullptr;
      });
    });
    for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(read[0], "v");
    EXPECT_EQ(read[1], "a");
    EXPECT_EQ(sim_->Vault().KvRead("secret", "lost/2").value_or(json()), json({{"k", "w"}}));
    EXPECT_EQ(sim_->Vault().KvRead("secret", "upd/existing").value_or(json())["p7"], "x");
    EXPECT_EQ(CountRequests("PUT /v1/auth/approle/login"), 1u);
    EXPECT_EQ(CountRequests("GET /v1/auth/token/lookup-self"), 1u);
    EXPECT_EQ(sim_->Vault().LiveTokens(), 1u);
    EXPECT_TRUE(
        log_->Has("vaultapp.Client.recoverToken: The Vault token is no longer valid (revoked or "
                  "expired); logging in again."));
  }
}

// A 403 with a valid token is a policy denying the path: it stays an error, and no login
// follows. A failing login is tried at most once a second.
TEST_F(KvTest, DeniedRequestWithAValidTokenStaysAnErrorAndLoginsAreRateLimited) {
  auto clock = std::make_shared<FrozenTime>();
  client_->SetTiming(clock, renewalLoop);
  Fault({.method = "GET", .path_prefix = "/v1/secret/data/denied", .status = 403});
  errs::Result<KVSecret> r;
  Run([&]() -> asio::awaitable<void> { r = co_await client_->GetSecret("secret", "denied"); });
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("permission denied"), std::string::npos) << r.err.Message();
  EXPECT_EQ(CountRequests("GET /v1/secret/data/denied"), 1u);
  EXPECT_EQ(CountRequests("GET /v1/auth/token/lookup-self"), 1u);
  EXPECT_EQ(CountRequests("PUT /v1/auth/approle/login"), 0u);

  // The token is gone and the login fails: one login attempt per second, however many
  // requests are denied meanwhile.
  sim_->Control().ClearFaults();
  Fault({.method = "PUT", .path_prefix = "/v1/auth/approle/login", .status = 500});
  sim_->Vault().RevokeTokens();
  sim_->Control().ClearLog();
  for (int i = 0; i < 3; ++i) {
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetSecret("secret", "list/a"); });
    EXPECT_TRUE(r.err);
  }
  EXPECT_EQ(CountRequests("PUT /v1/auth/approle/login"), 1u);
  // A second later the next denied request logs in again, and this time the login works.
  sim_->Control().ClearFaults();
  clock->Advance(std::chrono::seconds(1));
  Run([&]() -> asio::awaitable<void> { r = co_await client_->GetSecret("secret", "list/a"); });
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(CountRequests("PUT /v1/auth/approle/login"), 2u);
}

// A write whose connection Vault closes after reading it, without an answer, may have been
// carried out: it is an error, never sent a second time. Writes go on a fresh connection, so
// the drop of a kept-alive one cannot make the HTTP library send them again.
TEST_F(KvTest, WriteOnADroppedConnectionIsAnErrorAndNotSentAgain) {
  struct Case {
    std::string name, method, path;  // the request as Vault sees it
    std::function<asio::awaitable<errs::Error>()> send;
  } cases[] = {
      {"kv write", "PUT", "/v1/secret/data/drop/x",
       [this]() -> asio::awaitable<errs::Error> {
         co_return co_await client_->WriteSecret("secret", "drop/x", One("k", "v"));
       }},
      {"pki issue", "PUT", "/v1/pki_dc1/issue/server",
       [this]() -> asio::awaitable<errs::Error> {
         SecretResult r =
             co_await client_->Write("pki_dc1", "issue/server", One("common_name", "web1.dc1"));
         co_return r.err;
       }},
      {"merge patch", "PATCH", "/v1/secret/data/upd/existing",
       [this]() -> asio::awaitable<errs::Error> {
         SecretResult r = co_await client_->handler()->JSONMergePatch("secret/data/upd/existing",
                                                                      Wrapped(One("k", "new")));
         co_return r.err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Control().ClearFaults();
    // A read leaves a kept-alive connection behind.
    errs::Result<KVSecret> read;
    Run([&]() -> asio::awaitable<void> { read = co_await client_->GetSecret("secret", "list/a"); });
    ASSERT_FALSE(read.err) << read.err.Message();
    sim_->Control().ClearLog();
    Fault({.method = c.method, .path_prefix = c.path, .nth = 1, .drop = true});
    errs::Error err;
    Run([&]() -> asio::awaitable<void> { err = co_await c.send(); });
    EXPECT_TRUE(err);
    EXPECT_EQ(CountRequests(c.method + " " + c.path), 1u);
  }
  EXPECT_TRUE(sim_->Vault().KvRead("secret", "drop/x").value_or(json()).is_null());
  EXPECT_EQ(sim_->Vault().KvRead("secret", "upd/existing").value_or(json())["k"], "old");
  // Once the fault is gone the same write goes through.
  errs::Error err;
  Run([&]() -> asio::awaitable<void> {
    err = co_await client_->WriteSecret("secret", "drop/x", One("k", "v"));
  });
  EXPECT_FALSE(err) << err.Message();
}

// A redirected read is a failed read, not a missing secret (which the callers would then
// create anew).
TEST_F(KvTest, RedirectedReadIsAnErrorNotAMissingSecret) {
  Fault({.method = "GET",
         .path_prefix = "/v1/secret/data/list/a",
         .status = 307,
         .empty_body = true,
         .location = "https://127.0.0.2:8200/v1/secret/data/list/a"});
  errs::Result<KVSecret> r;
  Run([&]() -> asio::awaitable<void> { r = co_await client_->GetSecret("secret", "list/a"); });
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err, ErrNoSecret);
  EXPECT_NE(r.err.Message().find("307 Temporary Redirect to "
                                 "\"https://127.0.0.2:8200/v1/secret/data/list/a\""),
            std::string::npos)
      << r.err.Message();
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET /v1/secret/data/list/a"});
}

TEST_F(KvTest, UpdateCreatesMissingSecretsAndPatchesExistingOnes) {
  struct Case {
    std::string path;
    bool map_form;
    json want;
    size_t puts;
  } cases[] = {
      {"upd/new", false, {{"k", "new"}}, 1},
      {"upd/existing", false, {{"k", "new"}, {"keep", "1"}}, 0},
      {"gone", false, {{"k", "new"}}, 1},  // soft-deleted: written afresh
      {"upd/newmap", true, {{"k", "new"}, {"n", 2}}, 1},
      {"upd/existing", true, {{"k", "new"}, {"keep", "1"}, {"n", 2}}, 0},
  };
  for (const auto& c : cases) {
    sim_->Control().ClearLog();
    errs::Error err;
    const json map = {{"k", "new"}, {"n", 2}};
    Run([&]() -> asio::awaitable<void> {
      if (c.map_form) {
        err = co_await client_->UpdateSecretMap("secret", c.path, map);
      } else {
        err = co_await client_->UpdateSecret("secret", c.path, "k", "new");
      }
    });
    ASSERT_FALSE(err) << c.path << ": " << err.Message();
    EXPECT_EQ(sim_->Vault().KvRead("secret", c.path), std::optional<json>(c.want)) << c.path;
    EXPECT_EQ(CountRequests("PUT /v1/secret/data/" + c.path), c.puts) << c.path;
    EXPECT_EQ(CountRequests("PATCH /v1/secret/data/" + c.path), 1u) << c.path;
  }
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.WriteSecret: Wrote to 'upd/newmap' on mount 'secret' "
                "with keys 'k,n'."));
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.UpdateSecret: Data for 'k' patched to 'upd/existing' "
                "on mount 'secret'."));
}

TEST_F(KvTest, WriteSecretReplacesTheWholeMap) {
  errs::Error err;
  const json data = {{"only", "this"}};
  Run([&]() -> asio::awaitable<void> {
    err = co_await client_->WriteSecret("secret", "upd/existing", data);
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(sim_->Vault().KvRead("secret", "upd/existing"), std::optional<json>(data));
}

std::set<std::string> Keys(const std::optional<RecursedSecret>& m) {
  std::set<std::string> out;
  if (m) {
    for (const auto& [k, v] : *m) out.insert(k);
  }
  return out;
}

TEST_F(KvTest, ReadRecursiveWalksBranchesInParallel) {
  struct Case {
    std::string root;
    std::set<std::string> want;
  } cases[] = {
      // A secret that is also a folder gives both.
      {"tree/top", {"tree/top", "tree/top/below"}},
      {"tree/x/a", {"tree/x/a"}},
      {"nothing/here", {}},
      {"tree", {"tree/top", "tree/top/below", "tree/w", "tree/x/a", "tree/x/b", "tree/y/z/c"}},
      {"tree/", {"tree/top", "tree/top/below", "tree/w", "tree/x/a", "tree/x/b", "tree/y/z/c"}},
  };
  for (const auto& c : cases) {
    errs::Result<std::optional<RecursedSecret>> r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->ReadRecursive("secret", c.root); });
    ASSERT_FALSE(r.err) << c.root << ": " << r.err.Message();
    EXPECT_EQ(r.value.has_value(), !c.want.empty()) << c.root;
    EXPECT_EQ(Keys(r.value), c.want) << c.root;
  }
}

TEST_F(KvTest, ReadRecursiveCollectsEveryBranchError) {
  Fault({.method = "GET", .path_prefix = "/v1/secret/data/tree/x/a", .status = 500});
  Fault({.method = "GET", .path_prefix = "/v1/secret/data/tree/y/z/c", .status = 500});
  errs::Result<std::optional<RecursedSecret>> r;
  Run([&]() -> asio::awaitable<void> { r = co_await client_->ReadRecursive("secret", "tree"); });
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.value);
  auto* m = errs::As<multierr::MultiError>(r.err);
  ASSERT_NE(m, nullptr) << r.err.Message();
  EXPECT_EQ(m->Count(), 2u) << r.err.Message();
  // The healthy siblings were still read.
  EXPECT_EQ(CountRequests("GET /v1/secret/data/tree/x/b"), 1u);
  EXPECT_EQ(CountRequests("GET /v1/secret/data/tree/w"), 1u);
  EXPECT_EQ(log_->Count("vaultapp.Client.recurseList: Could not read 'secret:tree/"), 2u);
  EXPECT_TRUE(log_->Has("vaultapp.Client.ReadRecursive: Received error recursing 'secret:tree: "));
}

class PkiTest : public KvTest {
 protected:
  // Issues a certificate; returns (serial, private key PEM).
  std::pair<std::string, std::string> Issue(const std::string& mount) {
    SecretResult r;
    const json body = {{"common_name", "web1.dc1.example.com"}, {"ttl", "24h"}};
    Run([&]() -> asio::awaitable<void> {
      r = co_await client_->Write(mount, "issue/server", body);
    });
    EXPECT_FALSE(r.err) << r.err.Message();
    if (!r.value || !r.value->Get("serial_number")) return {};
    return {r.value->Get("serial_number")->get<std::string>(),
            r.value->Get("private_key")->get<std::string>()};
  }
  static std::string Pem(const base::crypto::X509Ptr& c) {
    return c ? base::crypto::CertificatePem(c.get()) : "";
  }
  static std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

TEST_F(PkiTest, GetCertsBuildsTheChains) {
  struct Case {
    std::string mount;
    size_t issuers;
  } cases[] = {{"pki_dc1", 1}, {"pki_dc2", 0}};
  for (const auto& c : cases) {
    auto [serial, key] = Issue(c.mount);
    ASSERT_FALSE(serial.empty());
    errs::Result<Cert> r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetCerts(serial, c.mount); });
    ASSERT_FALSE(r.err) << r.err.Message();
    const Cert& cert = r.value;
    json ca = sim_->Vault().PkiCa(c.mount);
    ASSERT_EQ(cert.Issuers.size(), c.issuers) << c.mount;
    std::string want_root =
        c.issuers ? ca["root"].get<std::string>() : ca["intermediate"].get<std::string>();
    EXPECT_EQ(Trimmed(Pem(cert.Root)), Trimmed(want_root)) << c.mount;
    EXPECT_FALSE(cert.Serial);
    std::vector<std::string> trust, validate, full;
    for (const auto& x : cert.TrustChain) trust.push_back(Pem(x));
    for (const auto& x : cert.ValidateChain) validate.push_back(Pem(x));
    for (const auto& x : cert.FullChain) full.push_back(Pem(x));
    if (c.issuers) {
      EXPECT_EQ(Trimmed(Pem(cert.Issuers[0])), Trimmed(ca["intermediate"].get<std::string>()));
      EXPECT_EQ(trust, (std::vector<std::string>{Pem(cert.Issuers[0]), Pem(cert.Root)}));
      EXPECT_EQ(validate, (std::vector<std::string>{Pem(cert.Cert), Pem(cert.Issuers[0])}));
      EXPECT_EQ(full,
                (std::vector<std::string>{Pem(cert.Cert), Pem(cert.Issuers[0]), Pem(cert.Root)}));
    } else {
      EXPECT_EQ(trust, (std::vector<std::string>{Pem(cert.Root)}));
      EXPECT_EQ(validate, (std::vector<std::string>{Pem(cert.Cert)}));
      EXPECT_EQ(full, (std::vector<std::string>{Pem(cert.Cert), Pem(cert.Root)}));
    }
  }
}

TEST_F(PkiTest, GetCertsErrors) {
  errs::Result<Cert> r;
  Run([&]() -> asio::awaitable<void> { r = co_await client_->GetCerts("01:02", "pki_dc1"); });
  EXPECT_EQ(r.err, ErrNoCert);

  auto [serial, key] = Issue("pki_dc1");
  struct Case {
    std::string body;
    errs::Error want;
  } cases[] = {
      {R"({"data": {"certificate": "no pem at all"}})", ErrNoRoot},
      {R"({"data": {"revocation_time": 0}})", ErrNoIssuersData},
      {R"({"data": {"certificate": "x\n-----END CERTIFICATE-----\ny"}})", ErrNoRoot},
  };
  for (const auto& c : cases) {
    sim_->Control().ClearFaults();
    Fault({.method = "GET",
           .path_prefix = "/v1/pki_dc1/cert/ca_chain",
           .status = 200,
           .body = c.body});
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetCerts(serial, "pki_dc1"); });
    EXPECT_EQ(r.err, c.want) << c.body;
  }
  // A chain whose root parses but whose intermediate does not.
  json ca = sim_->Vault().PkiCa("pki_dc1");
  std::string root = Trimmed(ca["root"].get<std::string>());
  sim_->Control().ClearFaults();
  Fault({.method = "GET",
         .path_prefix = "/v1/pki_dc1/cert/ca_chain",
         .status = 200,
         .body =
             json{{"data", {{"certificate", "junk\n-----END CERTIFICATE-----\n" + root}}}}.dump()});
  Run([&]() -> asio::awaitable<void> { r = co_await client_->GetCerts(serial, "pki_dc1"); });
  EXPECT_EQ(r.err, ErrNoIssuers);
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.GetCerts: Encountered error when decoding PEM for "
                "intermediate #1 for '" +
                serial + "' at 'pki_dc1': "));
}

TEST_F(PkiTest, GetPrivKeyReadsPkcs1Keys) {
  auto [serial, key] = Issue("pki_dc1");
  ASSERT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(sim_->Vault().KvWrite("secret", "keys/web1",
                                  {{"key", key}, {"bad", "not a key"}, {"num", 5}}),
            "");
  struct Case {
    std::string name;
    errs::Error want;  // null: a parsed key
  } cases[] = {{"key", nullptr}, {"bad", ErrNoPem}, {"missing", ErrNoKey}, {"num", ErrNoKey}};
  for (const auto& c : cases) {
    errs::Result<base::crypto::PKeyPtr> r;
    Run([&]() -> asio::awaitable<void> {
      r = co_await client_->GetPrivKey("secret", "keys/web1", c.name);
    });
    if (!c.want) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(EVP_PKEY_get_base_id(r.value.get()), EVP_PKEY_RSA);
    } else {
      EXPECT_TRUE(errs::Is(r.err, c.want)) << c.name << ": " << r.err.Message();
      EXPECT_FALSE(r.value);
    }
  }
  EXPECT_FALSE(log_->Has("PRIVATE KEY"));
}

TEST_F(KvTest, RealmsFromFqdn) {
  errs::Result<std::vector<std::string>> realms;
  Run([&]() -> asio::awaitable<void> { realms = co_await client_->GetRealms("secret"); });
  ASSERT_FALSE(realms.err);
  EXPECT_EQ(realms.value, (std::vector<std::string>{"dc1", "dc2"}));
  EXPECT_TRUE(
      log_->Has("vaultapp.Client.GetRealms: Fetched realms at '/secret/metadata/minion':"
                "\n\tdc1\n\tdc2"));

  struct Case {
    std::string fqdn;
    std::string realm;
    bool found;
    std::string log;
  } cases[] = {
      {"web1.dc1.example.com", "dc1", true, "Found a matching realm ('dc1')"},
      {"web1.dc9.example.com", "misc", false, "No valid realm was found"},
      {"example.com", "misc", false, "does not seem to have a host label"},
      {"web1.example.com", "misc", false, "does not seem to have a realm"},
  };
  for (const auto& c : cases) {
    log_->Clear();
    RealmResult r;
    Run([&]() -> asio::awaitable<void> {
      r = co_await client_->GetRealmFromFqdn(c.fqdn, "example.com", "misc", "secret");
    });
    EXPECT_FALSE(r.err) << c.fqdn;
    EXPECT_EQ(r.realm, c.realm) << c.fqdn;
    EXPECT_EQ(r.found, c.found) << c.fqdn;
    EXPECT_TRUE(log_->Has(c.log)) << log_->Dump();
  }
  // A mount without minions: no realms.
  Run([&]() -> asio::awaitable<void> { realms = co_await client_->GetRealms("nomount"); });
  EXPECT_TRUE(realms.err);
}

}  // namespace
}  // namespace pillarwell::vaultapp
