// DataSources: the set of the three outside-source clients (NetBox, license inventory,
// Vault) with one lifecycle: logger hand-out, clean-up, set-up, start (the Vault token
// renewal) and stop. DataHandler is the process-wide set that requests use.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/async.hpp"
#include "datasources/licenses/client.hpp"
#include "datasources/netbox/client.hpp"
#include "datasources/roster_config.hpp"
#include "datasources/vault/client.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources {

struct DataSources {
  // Shared pointers: a copy of the set (the request handler) refers to the same clients, and
  // an absent section is a null pointer.
  std::shared_ptr<netbox::Client> NetBox;
  std::shared_ptr<licenses::Client> Licenses;
  std::shared_ptr<vault::Client> Vault;

  // Run-time state (not read from the configuration file).
  logging::LoggerPtr log;
  std::optional<RosterConfig> rosterCfg;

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

 private:
  logging::Logger& Log();
};

// The process-wide data sources that the commands use; null until the service's set-up
// fills it. Written once before the listeners start, only read afterwards.
extern std::shared_ptr<DataSources> DataHandler;

}  // namespace pillarwell::datasources
