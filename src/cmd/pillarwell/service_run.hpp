// The service run: entered with the canonical configuration path and the process-wide
// logger once start-up is done. It loads, checks, sets up and runs the service and returns
// the exit status after a normal shutdown (0); on a failure it logs at the critical level,
// shuts the logger down and aborts (cmd::Abort).
#pragma once

#include <string>

#include "logging/logger.hpp"

namespace pillarwell::cmd {

int RunService(std::string conf_path, logging::LoggerPtr logger);

}  // namespace pillarwell::cmd
