// Run-time state of a running configuration: the reload queue with its signal trap and the
// data sources currently in service.
#pragma once

#include <asio/signal_set.hpp>
#include <chrono>
#include <memory>

#include "base/async.hpp"
#include "datasources/data_sources.hpp"
#include "vaultapp/one_slot.hpp"

namespace pillarwell::conf {

// How long replaced data sources wait for the requests that still use them before their
// token is revoked anyway: the HTTP client's whole-request timeout.
inline constexpr std::chrono::seconds kRetireWait{60};

struct Lifecycle {
  explicit Lifecycle(base::Executor ex) : reloads(ex), sighup(ex), retiring(ex) {}
  // Room for one signal: SIGHUP from the operating system, or a wake-up.
  vaultapp::OneSlot<int> reloads;
  asio::signal_set sighup;
  bool trapping = false;
  // The data sources whose token renewal the data task runs; a reload may replace them.
  std::shared_ptr<datasources::DataSources> active;
  // Data sources replaced by a reload that are waiting for their requests to finish before
  // they stop (and revoke their token). A stop ends the wait at once and waits for them.
  base::Gate retiring;
  bool stopping = false;
  std::chrono::steady_clock::duration retire_wait = kRetireWait;
};

}  // namespace pillarwell::conf
