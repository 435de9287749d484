// Client: the Vault application client. It logs in with AppRole credentials, checks that
// the server is initialised and unsealed, keeps its token alive with a renewal loop, and
// carries the KV version 2, plain-path, PKI and realm operations the Vault data source
// uses.
//
// The configured settings (BaseURL, AppRole) are plain fields; everything that exists only
// at run time (the HTTP client with the token, the renewal loop's queues and flags, the
// logger) lives in one shared state, so the renewal loop never refers to the record itself
// and copies of a record share one client.
//
// All operations run on the event loop and never block it. The renewal loop and the stop
// waiter are coroutines; their one-slot queues (stopRequest, renewalStopped,
// stopDone, RevokeResult) are OneSlot values, so a report never blocks its sender.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"
#include "vaultapp/app_role_creds.hpp"
#include "vaultapp/cert.hpp"
#include "vaultapp/handler.hpp"
#include "vaultapp/kv_v2.hpp"
#include "vaultapp/one_slot.hpp"
#include "vaultapp/time_source.hpp"

namespace pillarwell::vaultapp {

// Vault server used when none is configured: Vault's own default address.
inline constexpr char kDefaultBaseURL[] = "https://127.0.0.1:8200/";
// Mount point of the AppRole auth method when none is configured.
inline constexpr char kDefaultAuthMount[] = "approle";
// Renewal ratio when none is configured.
inline constexpr double kDefaultRenewPeriod = 0.25;
// Period of the renewal loop.
inline constexpr std::chrono::seconds renewalLoop{15};
// The stop waiter logs once per poll while it waits (at most renewalLoop + one poll).
inline constexpr std::chrono::seconds kStopPoll{1};
// KV mount GetRealms lists when given a blank one.
inline constexpr char kDefaultRealmMount[] = "saltstack";

struct ListResult {
  std::vector<std::string> secrets;
  // Folder names without their trailing "/".
  std::vector<std::string> folders;
  errs::Error err;
};

struct RealmResult {
  std::string realm;
  bool found = false;
  errs::Error err;
};

// The secrets of a tree, by path.
using RecursedSecret = std::map<std::string, KVSecret>;

struct Client {
  // Vault server URL; an empty one gets kDefaultBaseURL in the clean-up.
  std::string BaseURL;
  std::optional<AppRoleCreds> AppRole;

  Client();

  // Fills the defaults of the settings that have one (the first step of the clean-up):
  // an empty BaseURL, an absent auth mount and an absent renewal ratio.
  void ApplyDefaults() {
    if (BaseURL.empty()) BaseURL = kDefaultBaseURL;
    if (AppRole) {
      if (!AppRole->Mount) AppRole->Mount = kDefaultAuthMount;
      if (!AppRole->RenewPeriod) AppRole->RenewPeriod = kDefaultRenewPeriod;
    }
  }

  // ---- Lifecycle ----

  // The first present logger of the list becomes the client's logger; none: a null logger.
  void AddLogger(const std::vector<logging::LoggerPtr>& loggers);
  // Fills the defaults and normalises BaseURL (a trailing "/api/" is kept, otherwise the
  // URL ends in exactly one "/"), then parses it.
  errs::Error Cleanup();
  // Creates the HTTP client, logs in, checks that Vault is initialised and unsealed.
  // Succeeds at once when already set up; concurrent callers share one attempt.
  asio::awaitable<errs::Error> Setup();
  // Runs the renewal loop in the calling task until it is stopped.
  asio::awaitable<errs::Error> StartRenew();
  // Starts the renewal loop on a task of its own and returns.
  asio::awaitable<errs::Error> StartRenewAsync();
  // Stops the renewal loop (waiting at most renewalLoop + kStopPoll), revokes the token and
  // marks the client inactive. A failed revocation is returned and reported on RevokeResult.
  asio::awaitable<errs::Error> StopRenew();
  // Closes the four queues, clears isSetup and drops the HTTP client (requests in flight
  // keep it until they finish); for an owner that discards the client.
  void CloseChans();
  // After a stop: true when the token was revoked and the client is inactive, false when
  // the revocation failed. Null before the first Setup.
  std::shared_ptr<OneSlot<bool>> RevokeResult() const;
  bool isSetup() const;

  // ---- Plain paths, KV version 2, PKI, realms ----

  KvV2 GetMountKvV2(std::string mount);
  asio::awaitable<ListResult> List(std::string mount, std::string path);
  asio::awaitable<SecretResult> Read(std::string mount, std::string path);
  asio::awaitable<SecretResult> Write(std::string mount, std::string path, nlohmann::json data);
  asio::awaitable<errs::Result<KVSecret>> GetSecret(std::string mount, std::string path);
  asio::awaitable<errs::Result<nlohmann::json>> GetSecretMap(std::string mount, std::string path);
  asio::awaitable<errs::Result<base::crypto::PKeyPtr>> GetPrivKey(std::string mount,
                                                                  std::string path,
                                                                  std::string key);
  asio::awaitable<errs::Error> WriteSecret(std::string mount, std::string path,
                                           nlohmann::json data);
  asio::awaitable<errs::Error> UpdateSecret(std::string mount, std::string path, std::string key,
                                            nlohmann::json value);
  asio::awaitable<errs::Error> UpdateSecretMap(std::string mount, std::string path,
                                               nlohmann::json data);
  // Every secret at and below `path` (a path that is a secret and a folder gives both);
  // nullopt when there is none.
  asio::awaitable<errs::Result<std::optional<RecursedSecret>>> ReadRecursive(std::string mount,
                                                                             std::string path);
  asio::awaitable<errs::Result<Cert>> GetCerts(std::string serial, std::string mount);
  asio::awaitable<errs::Result<std::vector<std::string>>> GetRealms(std::string mount);
  asio::awaitable<RealmResult> GetRealmFromFqdn(std::string fqdn, std::string suffix,
                                                std::string fallback, std::string mount);

  // What keeps the client from serving, for the health endpoints: not logged in, no token,
  // an expired token, Vault unreachable or sealed (asks Vault's seal status). Empty: fine.
  asio::awaitable<std::vector<std::string>> Health();

  // ---- Run-time access and injection ----

  logging::LoggerPtr Log() const;
  // The shared Vault HTTP client; null before the first Setup.
  std::shared_ptr<Handler> handler() const;
  // Injects the time source and the loop period (tests); production uses the real clock
  // and renewalLoop.
  void SetTiming(std::shared_ptr<TimeSource> time, std::chrono::nanoseconds period);
  // One pass of the renewal loop (what every tick does); exposed for tests.
  asio::awaitable<void> RenewPass();

  struct State;

 private:
  asio::awaitable<errs::Error> SetupOnce();
  // Reads `path` as a secret (`read`) and/or walks it as a folder (`list`).
  asio::awaitable<errs::Error> recurseList(std::shared_ptr<RecursedSecret> out,
                                           std::shared_ptr<std::mutex> mu, std::string mount,
                                           std::string path, bool read, bool list);
  // UpdateSecret (`key`: the one key `data` holds) and UpdateSecretMap: patches the secret,
  // writing it afresh when it is missing or its latest version is deleted.
  asio::awaitable<errs::Error> patchOrWrite(std::string mount, std::string path,
                                            nlohmann::json data, std::optional<std::string> key);

  std::shared_ptr<State> st_;
};

}  // namespace pillarwell::vaultapp
