// A Vault simulator with minion secrets, monitoring keys and PKI engines, and a Vault data
// source logged in to it, for the tests of the minion record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../vaultapp/test_util.hpp"
#include "base/async.hpp"
#include "datasources/vault/client.hpp"
#include "datasources/vault/loader.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "simulator.hpp"

namespace pillarwell::datasources::vault::testing {

using nlohmann::json;
using vaultapp::testing::RecordingLogger;

// RSA keys made once per test binary (small: their size does not matter here), handed out in
// turn so that every generation in a test gets a key of its own.
class TestKeys {
 public:
  static TestKeys& Get() {
    static TestKeys keys;
    return keys;
  }
  // `delay` stands for the time a real key takes (the generator runs on the worker pool).
  KeyGenerator Generator(std::shared_ptr<std::atomic<int>> calls,
                         std::chrono::milliseconds delay = {}) {
    return [this, calls, delay](int) -> errs::Result<base::crypto::PKeyPtr> {
      ++*calls;
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu_);
      return {keys_[next_++ % keys_.size()], nullptr};
    };
  }

 private:
  TestKeys() {
    for (int i = 0; i < 16; ++i) keys_.push_back(GenerateRsaKey(1024).value);
  }
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<base::crypto::PKeyPtr> keys_;
};

// The world: realms dc1 and dc2 (dc2's PKI hands out expired certificates), a realm
// monitoring key for dc1, cluster and tenant secrets, role secrets for role db, an empty KV
// mount "fresh" (a new Vault: no minion/ folder yet), and a PKI engine for a realm dc3 whose
// certificates name realm dc1 and have expired (dc3 has no minion folder in the world).
inline json VaultWorld() {
  return json::parse(R"({
    "pillarwell": {"mount_point": "saltstack", "domain_suffix": "example.com",
                   "fallback_realm": "misc"},
    "vault": {
      "approle": {"mount": "approle", "roles": [{"name": "pw", "role_id": "rid-1",
                  "secret_id": "sid-1", "token_ttl": "1h", "token_max_ttl": "24h"}]},
      "kv": {
        "saltstack": {"version": 2, "secrets": {
          "minion/dc1/seed.dc1.example.com": {"created_by_Pillarwell": "2024-01-01 00:00:00 +0000 UTC",
                                              "root_password": "seed-root"},
          "minion/dc2/seed.dc2.example.com": {"created_by_Pillarwell": "2024-01-01 00:00:00 +0000 UTC"},
          "minion/misc/seed.example.org": {"created_by_Pillarwell": "2024-01-01 00:00:00 +0000 UTC"},
          "minion/dc1/del01.dc1.example.com": {"root_password": "old-root"},
          "services/web": {"a": 1, "b": 2},
          "services/db": {"user": "app", "password": "default-pw", "port": 5432},
          "common/tenant_group_services/Customers/db": {"user": "cust", "password": "group-pw"},
          "common/tenant_services/Customers/Acme Corp/db": {"user": "acme", "password": "tenant-pw"},
          "common/tenant_services/Customers/Acme Corp/web": {"a": 7},
          "minion_services/dc1/web01.dc1.example.com/web": {"a": 9},
          "common/tenant_groups/Customers": {"tier": "gold"},
          "common/tenant_groups/Customers/sla/hours": {"h": 24},
          "common/tenants/Customers/Acme Corp/x": {"k": "x"},
          "common/tenants/Customers/Acme Corp/y/z": {"k": "z"}
        }, "deleted": ["minion/dc1/del01.dc1.example.com"]},
        "fresh": {"version": 2, "secrets": {}},
        "shared_services": {"version": 2, "secrets": {
          "monitoring/dc1": {"nsca_ng_psk": "realm-key-dc1-0123456789abcdefgh"},
          "monitoring/dc1/mon01.dc1.example.com": {"other": "kept"}
        }}
      },
      "pki": {
        "pki_dc1": {"common_name": "DC1", "roles": [
          {"name": "server", "ttl": "720h", "ou": ["server", "dc1"], "key_type": "rsa",
           "key_bits": 2048}]},
        "pki_dc2": {"common_name": "DC2", "roles": [
          {"name": "server", "ttl": "-1h", "ou": ["server", "dc2"], "key_type": "rsa",
           "key_bits": 2048},
          {"name": "Server", "ttl": "-1h", "ou": ["server", "dc2"], "key_type": "rsa",
           "key_bits": 2048}]},
        "pki_dc3": {"common_name": "DC3", "roles": [
          {"name": "server", "ttl": "-1h", "ou": ["server", "dc1"], "key_type": "rsa",
           "key_bits": 2048}]},
        "pki_misc": {"common_name": "Misc", "roles": [
          {"name": "server", "ttl": "720h", "ou": ["server", "misc"]}]}
      }
    }
  })");
}

class MinionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [sim, err] = sim::Simulator::Start(VaultWorld(), sim::SimOptions{.admin = false});
    ASSERT_FALSE(err) << err.Message();
    sim_ = std::move(sim);
    log_ = std::make_shared<RecordingLogger>();
    client_ = NewClient();
  }

  void TearDown() override {
    if (log_ && sim_) {
      std::string all = log_->Dump();
      EXPECT_EQ(all.find("sid-1"), std::string::npos);
      EXPECT_EQ(all.find("rid-1"), std::string::npos);
      EXPECT_EQ(all.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
      EXPECT_EQ(all.find("BEGIN PRIVATE KEY"), std::string::npos);
      // No stored password or key of the world shows up in a log either.
      for (const char* secret : {"seed-root", "old-root", "default-pw", "group-pw", "tenant-pw",
                                 "realm-key-dc1-0123456789abcdefgh"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
      }
    }
    for (auto& c : clients_) c->CloseChans();
    clients_.clear();
    client_.reset();
    if (sim_) sim_->Stop();
  }

  // A data source logged in to the simulator (each one a process of its own: its own
  // lookups in flight and its own key generator).
  std::shared_ptr<Client> NewClient(std::string mount = "saltstack") {
    auto c = std::make_shared<Client>();
    c->AddLogger({log_});
    c->BaseURL = sim_->VaultUrl();
    c->AppRole = vaultapp::AppRoleCreds{sim_->VaultAppRoleMount(), sim_->VaultRoleId(),
                                        sim_->VaultSecretId(), std::nullopt};
    c->MountPoint = std::move(mount);
    c->DomainSuffix = "example.com";
    c->FallbackRealm = "misc";
    c->PwSpecRaw = {{"db_pass", "db:l20,L20,s"}, {"db_admin", "db"}};
    c->SharedSecrets = {{"app", {{"db", {"password", "user", "missing"}}}}};
    c->KeyGen = TestKeys::Get().Generator(keygens_);
    c->ApplyDefaults();
    EXPECT_FALSE(c->vaultapp::Client::Cleanup());
    errs::Error err;
    Run([&]() -> asio::awaitable<void> {
      err = co_await c->Cleanup();
      if (!err) err = co_await c->Setup();
    });
    EXPECT_FALSE(err) << err.Message();
    clients_.push_back(c);
    return c;
  }

  template <class F>
  void Run(F f) {
    errs::Error err = loop_.RunTask([](F f) -> base::ErrTask {
      co_await f();
      co_return nullptr;
    }(std::move(f)));
    ASSERT_FALSE(err) << err.Message();
  }

  errs::Result<MinionPtr> GetCreate(const std::string& id, std::shared_ptr<Client> c = nullptr) {
    if (!c) c = client_;
    errs::Result<MinionPtr> r;
    Run([&]() -> asio::awaitable<void> { r = co_await c->GetCreateMinion(id); });
    return r;
  }
  errs::Result<MinionPtr> Get(const std::string& id) {
    errs::Result<MinionPtr> r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetMinion(id); });
    return r;
  }

  json Stored(const std::string& path, const std::string& mount = "saltstack") const {
    return sim_->Vault().KvRead(mount, path).value_or(json());
  }

  // "METHOD /path" of every Vault request since the last ClearLog (read once the log has
  // stopped growing: the simulator records a request just after answering it).
  std::vector<std::string> Requests() const {
    size_t last = SIZE_MAX;
    for (int stable = 0, i = 0; stable < 3 && i < 500; ++i) {
      size_t n = sim_->Control().Log().size();
      stable = n == last ? stable + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<std::string> out;
    for (const auto& e : sim_->Control().Log()) out.push_back(e.method + " " + e.path);
    return out;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }

  base::EventLoop loop_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<std::atomic<int>> keygens_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<Client>> clients_;
  std::shared_ptr<Client> client_;
};

}  // namespace pillarwell::datasources::vault::testing
