// systemd integration: the readiness notification and the "running under systemd" test.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::app {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1") as one datagram to the socket
// named by NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). Returns
// (false, null) when the variable is unset or empty, (true, null) when sent, and
// (false, error) when the socket cannot be reached.
errs::Result<bool> SdNotify(std::string_view state);

// True when the systemd run directory ("/run/systemd/system", or the directory named by
// PILLARWELL_SYSTEMD_RUN_DIR) exists and is a directory, a final symbolic link not
// followed. Tested on every call.
bool UnderSystemd();

// The value of UnderSystemd() at the first call, which the service makes at start.
bool isSysd();

}  // namespace pillarwell::app
