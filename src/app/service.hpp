// Service: the running service of one configuration: set-up, start (the control loop, the
// listener task and the data task), stop and reload, with the systemd notifications. The
// configuration (conf::Config) only reads and checks the file; this layer runs it.
#pragma once

#include <memory>

#include "base/async.hpp"
#include "conf/config.hpp"
#include "logging/logger.hpp"

namespace pillarwell::app {

struct Lifecycle;

class Service {
 public:
  // `cfg` has passed its check (conf::Config::Check).
  explicit Service(std::shared_ptr<conf::Config> cfg) : cfg_(std::move(cfg)) {}

  // Sets up the data sources (then they serve the commands) and the listener set.
  base::ErrTask Setup();
  // Runs the service until it has been shut down: the control loop (SIGHUP reloads), the
  // listener set (stop signals) and the data sources' token renewal.
  base::ErrTask Start();
  // Stops the listeners, tells systemd, stops the data sources (the token is revoked).
  base::ErrTask Stop();
  // Re-reads the file. When it parses, checks and its data sources set up, its data sources
  // and roster settings go into service; listener settings need a restart.
  base::ErrTask Reload();

  const std::shared_ptr<conf::Config>& Config() const { return cfg_; }

  // Set when one side of the running service has ended.
  bool isStopping = false;

 private:
  logging::Logger& Log();
  std::shared_ptr<Lifecycle> Life(base::Executor ex);
  base::ErrTask ControlLoop();
  base::ErrTask ListenerTask();
  base::ErrTask DataTask();
  base::ErrTask Apply(std::shared_ptr<conf::Config> fresh);

  std::shared_ptr<conf::Config> cfg_;
  std::shared_ptr<Lifecycle> life_;
};

}  // namespace pillarwell::app
