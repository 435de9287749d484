// A Vault simulator on loopback and a Client logged in to it, for the tests that speak HTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "simulator.hpp"
#include "test_util.hpp"
#include "vaultapp/client.hpp"

namespace pillarwell::vaultapp::testing {

class SimTest : public ::testing::Test {
 protected:
  // Starts the simulator with `vault` as the world's "vault" section and configures the
  // client for it (not set up yet).
  void Start(nlohmann::json vault) {
    nlohmann::json world = {{"vault", std::move(vault)}};
    auto [sim, err] = sim::Simulator::Start(world, sim::SimOptions{.admin = false});
    ASSERT_FALSE(err) << err.Message();
    sim_ = std::move(sim);
    log_ = std::make_shared<RecordingLogger>();
    client_ = std::make_unique<Client>();
    client_->AddLogger({nullptr, log_});
    client_->BaseURL = sim_->VaultUrl();
    client_->AppRole = AppRoleCreds{sim_->VaultAppRoleMount(), sim_->VaultRoleId(),
                                    sim_->VaultSecretId(), std::nullopt};
  }

  void TearDown() override {
    if (log_ && sim_) {
      // Neither the AppRole credentials nor a token may ever reach a log.
      std::string all = log_->Dump();
      EXPECT_EQ(all.find(sim_->VaultSecretId()), std::string::npos);
      EXPECT_EQ(all.find(sim_->VaultRoleId()), std::string::npos);
      EXPECT_EQ(all.find("hvs."), std::string::npos);
    }
    if (client_) client_->CloseChans();
    client_.reset();
    if (sim_) sim_->Stop();
  }

  // Runs a coroutine on the loop to its end.
  template <class F>
  void Run(F f) {
    errs::Error err = loop_.RunTask([](F f) -> base::ErrTask {
      co_await f();
      co_return nullptr;
    }(std::move(f)));
    ASSERT_FALSE(err) << err.Message();
  }

  errs::Error SetupClient() {
    errs::Error out;
    Run([&]() -> asio::awaitable<void> { out = co_await client_->Setup(); });
    return out;
  }

  // "METHOD /path" of every Vault request so far. The simulator records a request just after
  // answering it, so the log is read once it has stopped growing.
  std::vector<std::string> Requests() const {
    size_t last = SIZE_MAX;
    for (int stable = 0, i = 0; stable < 3 && i < 500; ++i) {
      size_t n = sim_->Control().Log().size();
      stable = n == last ? stable + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<std::string> out;
    for (const auto& e : sim_->Control().Log()) {
      if (e.service == "vault") out.push_back(e.method + " " + e.path);
    }
    return out;
  }
  size_t CountRequests(const std::string& req) const {
    size_t n = 0;
    for (const auto& r : Requests()) n += r == req;
    return n;
  }
  void Fault(sim::FaultRule rule) {
    rule.service = "vault";
    sim_->Control().AddFault(std::move(rule));
  }

  base::EventLoop loop_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<Client> client_;
};

// An AppRole role with a one-hour renewable token, a KV version 2 mount "secret" and two
// PKI mounts (pki_dc1 with the root in its chain, pki_dc2 without).
inline nlohmann::json StandardVault() {
  return nlohmann::json::parse(R"({
    "approle": {"mount": "approle", "roles": [
      {"name": "pw", "role_id": "role-1", "secret_id": "secret-id-1", "token_ttl": 3600}]},
    "kv": {"secret": {"version": 2, "secrets": {
      "list/a": {"k": "v"}, "list/b/x": {"k": "v"}, "list/c/y": {"k": "v"},
      "minion/dc1/web1": {"root_password": "pw"}, "minion/dc2/web2": {"root_password": "pw"},
      "tree/top": {"k": "1"}, "tree/top/below": {"k": "2"}, "tree/w": {"k": "3"},
      "tree/x/a": {"k": "4"}, "tree/x/b": {"k": "5"}, "tree/y/z/c": {"k": "6"},
      "upd/existing": {"keep": "1", "k": "old"}, "gone": {"k": "v"}},
      "deleted": ["gone"]}},
    "pki": {"pki_dc1": {"roles": [{"name": "server"}]},
            "pki_dc2": {"chain_includes_root": false, "roles": [{"name": "server"}]}}
  })");
}

}  // namespace pillarwell::vaultapp::testing
