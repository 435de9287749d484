#include "app/health.hpp"

#include "datasources/vault/client.hpp"

namespace pillarwell::app {

base::Task<std::vector<std::string>> ServiceHealth::Problems(bool ready) {
  std::vector<std::string> problems;
  auto life = life_.lock();
  if (!life) {
    problems.emplace_back("stopping");
    co_return problems;
  }
  if (life->stopping || life->stop.IsSet()) problems.emplace_back("stopping");
  // The data sources in service (a reload may swap them; this check keeps the ones it took).
  auto ds = life->handler->Get();
  if (!ds) {
    if (ready) problems.emplace_back("data sources: not set up");
    problems.emplace_back("vault: not logged in");
    co_return problems;
  }
  if (!ds->Vault) {
    problems.emplace_back("vault: not configured");
    co_return problems;
  }
  auto vault = ds->Vault;
  for (auto& p : co_await vault->Health()) problems.push_back(std::move(p));
  co_return problems;
}

}  // namespace pillarwell::app
