/*
 * Chooses the writer behind the standard-stream logger from its two flags.
 */
#include "logging/std_logger.hpp"

#include <unistd.h>

namespace pillarwell::logging {

// The flags are read only here, so a later change to them takes effect at the next Setup.
errs::Error StdLogger::Setup() {
  std::vector<std::shared_ptr<Writer>> outs;
  if (EnableStdOut) outs.push_back(std::make_shared<FdWriter>(STDOUT_FILENO));
  if (EnableStdErr) outs.push_back(std::make_shared<FdWriter>(STDERR_FILENO));
  std::shared_ptr<Writer> out;
  if (outs.empty()) {
    out = std::make_shared<DiscardWriter>();
  } else if (outs.size() == 1) {
    // A single stream needs no tee.
    out = outs[0];
  } else {
    out = std::make_shared<TeeWriter>(std::move(outs));
  }
  InstallWriter(std::move(out));
  return nullptr;
}

}  // namespace pillarwell::logging
