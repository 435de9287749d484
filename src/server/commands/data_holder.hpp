// DataHolder: the data sources the commands answer from. The service's set-up fills it and a
// reload swaps it; each command takes the current data sources when it starts and keeps them
// (and so their clients) until it ends, so a swap affects the next command only.
#pragma once

#include <memory>
#include <utility>

#include "datasources/data_sources.hpp"

namespace pillarwell::server::commands {

// Used on the loop only (like every request record), so it needs no lock.
class DataHolder {
 public:
  // Null until the first set-up.
  std::shared_ptr<datasources::DataSources> Get() const { return current_; }
  // Puts `next` into service; returns the data sources it replaces.
  std::shared_ptr<datasources::DataSources> Swap(std::shared_ptr<datasources::DataSources> next) {
    return std::exchange(current_, std::move(next));
  }

 private:
  std::shared_ptr<datasources::DataSources> current_;
};

}  // namespace pillarwell::server::commands
