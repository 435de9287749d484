// ServiceHealth: what the HTTP listener's /healthz and /readyz report for the running
// service: the Vault client of the data sources in service (logged in, a live token, Vault
// reachable and unsealed), the service stopping, and for readiness the data sources set up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "base/async.hpp"
#include "server/listener/http.hpp"

namespace pillarwell::app {

class ServiceHealth : public server::listener::HealthCheck {
 public:
  explicit ServiceHealth(std::weak_ptr<Lifecycle> life) : life_(std::move(life)) {}
  base::Task<std::vector<std::string>> Problems(bool ready) override;

 private:
  std::weak_ptr<Lifecycle> life_;
};

}  // namespace pillarwell::app
