// Run-time state of a running configuration: the reload queue with its signal trap and the
// data sources currently in service.
#pragma once

#include <asio/signal_set.hpp>
#include <memory>

#include "base/async.hpp"
#include "datasources/data_sources.hpp"
#include "vaultapp/one_slot.hpp"

namespace pillarwell::conf {

struct Lifecycle {
  explicit Lifecycle(base::Executor ex) : reloads(ex), sighup(ex) {}
  // Room for one signal: SIGHUP from the operating system, or a wake-up.
  vaultapp::OneSlot<int> reloads;
  asio::signal_set sighup;
  bool trapping = false;
  // The data sources whose token renewal the data task runs; a reload may replace them.
  std::shared_ptr<datasources::DataSources> active;
};

}  // namespace pillarwell::conf
