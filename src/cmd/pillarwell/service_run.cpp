// This build has no service run yet: it reports that and aborts.
#include "cmd/pillarwell/service_run.hpp"

#include "cmd/pillarwell/startup.hpp"

namespace pillarwell::cmd {

int RunService(std::string conf_path, logging::LoggerPtr logger) {
  (void)conf_path;
  logger->Crit("main: The service run is not available in this build.");
  logger->Shutdown();
  Abort(errs::Error::New("the service run is not available in this build"));
}

}  // namespace pillarwell::cmd
