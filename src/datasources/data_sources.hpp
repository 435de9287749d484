// DataSources: the set of the three outside-source clients (NetBox, license inventory,
// Vault) with one lifecycle: logger hand-out, clean-up, set-up, start (the Vault token
// renewal) and stop. DataHandler is the process-wide set that requests use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/http/answer_window.hpp"
#include "base/single_flight.hpp"
#include "base/stop.hpp"
#include "datasources/licenses/client.hpp"
#include "datasources/minion.hpp"
#include "datasources/netbox/client.hpp"
#include "datasources/roster.hpp"
#include "datasources/roster_config.hpp"
#include "datasources/vault/client.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources {

// Answers to reads of objects many minions share (sites, tenants, cluster secrets, ...) are
// served again for this many seconds; 0 asks the backends every time.
inline constexpr double kDefaultSharedObjectTtl = 5;
inline constexpr double kMaxSharedObjectTtl = 3600;
// Bounds of the memory those answers take.
inline constexpr uint64_t kDefaultSharedObjectMaxEntries = 10000;
inline constexpr uint64_t kDefaultSharedObjectMaxBytes = 32ull << 20;
// The most keys (names, ids) one batched NetBox request carries; 1 sends one request per
// key.
inline constexpr uint64_t kDefaultBatchKeyLimit = 50;
inline constexpr uint64_t kMaxBatchKeyLimit = 50;
// How many minions' Vault records a wide command (roster) reads or creates at once (each
// creation needs a key generation).
inline constexpr uint64_t kDefaultVaultConcurrency = 32;
inline constexpr uint64_t kMaxVaultConcurrency = 64;

// Options of a request (pair name -> value).
using Options = std::map<std::string, std::string>;

// The error of work not started because its request was stopped (see base::StopState).
extern const errs::Error ErrStopped;
// "the secret of "<id>" was not created: <reason>", wrapping ErrStopped.
errs::Error StoppedError(std::string_view id, const errs::Error& reason);

// The error of a minion ID or roster pattern that is never looked up.
extern const errs::Error ErrInvalidTarget;

// Checks a requested minion ID or roster pattern (`what` names it in the error) before any
// backend is asked: it must not be empty, hold a control character (C0, DEL, C1) or begin
// or end with white space (Unicode's, as NetBox strips filter values so). The error wraps
// ErrInvalidTarget and quotes the value escaped.
errs::Error CheckTarget(std::string_view what, std::string_view name);

struct DataSources {
  // Shared pointers: a copy of the set (the request handler) refers to the same clients, and
  // an absent section is a null pointer.
  std::shared_ptr<netbox::Client> NetBox;
  std::shared_ptr<licenses::Client> Licenses;
  std::shared_ptr<vault::Client> Vault;
  double SharedObjectTtl = kDefaultSharedObjectTtl;
  uint64_t SharedObjectMaxEntries = kDefaultSharedObjectMaxEntries;
  uint64_t SharedObjectMaxBytes = kDefaultSharedObjectMaxBytes;
  uint64_t BatchKeyLimit = kDefaultBatchKeyLimit;
  uint64_t VaultConcurrency = kDefaultVaultConcurrency;

  // Run-time state (not read from the configuration file).
  logging::LoggerPtr log;
  std::optional<RosterConfig> rosterCfg;
  // Inventory lookups in flight, by minion ID (copies of the set share it).
  using InventoryFlights = base::SingleFlight<std::string, errs::Result<std::optional<Minion>>>;
  std::shared_ptr<InventoryFlights> inventoryFlights;
  // The shared objects' answers, made by Setup (a reload starts with an empty one).
  std::shared_ptr<base::http::AnswerWindow> sharedObjects;

  // Keeps the first present logger (a discarding one when there is none) and hands it to
  // the three clients and to the Vault application client inside the Vault client.
  void SetLogger(const std::vector<logging::LoggerPtr>& loggers);
  void SetRosterCfg(std::optional<RosterConfig> cfg) { rosterCfg = std::move(cfg); }

  // The NetBox client's clean-up, then the Vault client's (which logs in); the first error.
  base::ErrTask Cleanup();
  // Sets up NetBox, the license client and Vault, in that order; stops at the first error.
  base::ErrTask Setup();
  // Runs the Vault token renewal until it is stopped.
  base::ErrTask Start();
  // Stops the renewal and waits until the token has been revoked.
  base::ErrTask Stop();

  // One minion's joined record: NetBox, Vault and licenses looked up in parallel; a missing
  // Vault secret is created only for a minion NetBox knows, and not once `stop` is requested
  // (the stop's reason is then the error).
  base::Task<errs::Result<std::optional<Minion>>> GetInventory(std::string id, Options opts,
                                                               base::StopPtr stop = nullptr);
  // Roster entries for a target: option "method" is "glob", "regex" or "literal"/absent (a
  // minion ID); another method gives no entries. Entries that could be derived come back
  // together with the errors of the others. Existing secrets are read, then missing ones
  // created, at most VaultConcurrency minions at a time; once `stop` is requested no new
  // creation is started.
  base::Task<errs::Result<std::optional<RosterMap>>> GetRoster(std::string pattern, Options opts,
                                                               base::StopPtr stop = nullptr);
  // The configured roster entry of a minion: defaults (less the override's unset keys) with
  // the override read over them; absent when neither is configured.
  std::optional<RosterMinion> getDefaultRosterMinion(const std::string& id);

 private:
  // The lookup itself; GetInventory shares one per minion ID among concurrent callers.
  base::Task<errs::Result<std::optional<Minion>>> getInventory(std::string id, base::StopPtr stop);
  logging::Logger& Log();
};

}  // namespace pillarwell::datasources
