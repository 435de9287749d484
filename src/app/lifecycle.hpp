// Run-time state of the running service (app::Service): the reload queue, the stop event
// and the data sources currently in service.
#pragma once

#include <chrono>
#include <memory>

#include "base/async.hpp"
#include "datasources/data_sources.hpp"
#include "server/commands/data_holder.hpp"
#include "vaultapp/one_slot.hpp"

namespace pillarwell::app {

// How long replaced data sources wait for the requests that still use them before their
// token is revoked anyway: the HTTP client's whole-request timeout.
inline constexpr std::chrono::seconds kRetireWait{60};

struct Lifecycle {
  explicit Lifecycle(base::Executor ex)
      : reloads(ex), stop(ex), listeners_ended(ex), retiring(ex) {}
  // Room for one reload signal, handed over by the listener set (the owner of the
  // operating system's signals); a signal arriving while it is full is dropped.
  vaultapp::OneSlot<int> reloads;
  // Set when one side of the running service (listeners or data sources) has ended: the
  // control loop then stops the service.
  base::Event stop;
  // Set when the listener set's Start has returned (its connections have drained).
  base::Event listeners_ended;
  // Set while Service::Start runs its tasks (the listener task will set listeners_ended).
  bool serving = false;
  // What the commands answer from (a copy of the active data sources with the roster
  // settings); set-up fills it, a reload swaps it.
  std::shared_ptr<server::commands::DataHolder> handler =
      std::make_shared<server::commands::DataHolder>();
  // The data sources whose token renewal the data task runs; a reload may replace them.
  std::shared_ptr<datasources::DataSources> active;
  // Data sources replaced by a reload that are waiting for their requests to finish before
  // they stop (and revoke their token). A stop ends the wait at once (once the listeners
  // have ended) and waits for them.
  base::Gate retiring;
  bool stopping = false;
  std::chrono::steady_clock::duration retire_wait = kRetireWait;
};

}  // namespace pillarwell::app
