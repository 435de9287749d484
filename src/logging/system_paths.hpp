// Where the host's log services listen. The defaults are the real sockets; tests and the
// start-up's environment overrides replace them process-wide before any logger is made.
#pragma once

#include <string>
#include <vector>

namespace pillarwell::logging {

struct SystemPaths {
  // The journal's native datagram socket.
  std::string journal_socket = "/run/systemd/journal/socket";
  // Local syslog sockets, tried in order; the first is the one GetLogger and
  // AddSyslogLogger test for.
  std::vector<std::string> syslog_sockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};
};

SystemPaths GetSystemPaths();
void SetSystemPaths(SystemPaths paths);

}  // namespace pillarwell::logging
