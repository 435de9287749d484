#include "logging/system_paths.hpp"

#include <mutex>

namespace pillarwell::logging {
namespace {

std::mutex mu;

SystemPaths& Current() {
  static SystemPaths paths;
  return paths;
}

}  // namespace

SystemPaths GetSystemPaths() {
  std::lock_guard lock(mu);
  return Current();
}

void SetSystemPaths(SystemPaths paths) {
  std::lock_guard lock(mu);
  Current() = std::move(paths);
}

}  // namespace pillarwell::logging
