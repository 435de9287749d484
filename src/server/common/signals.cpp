#include "server/common/signals.hpp"

#include <algorithm>

namespace pillarwell::server::common {

const std::vector<int> StopSigs = {SIGQUIT, SIGINT, SIGTERM};
const std::vector<int> ReloadSigs = {SIGHUP};

bool IsStopSig(int sig) {
  return std::find(StopSigs.begin(), StopSigs.end(), sig) != StopSigs.end();
}

bool IsReloadSig(int sig) {
  return std::find(ReloadSigs.begin(), ReloadSigs.end(), sig) != ReloadSigs.end();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    default:
      return "signal " + std::to_string(sig);
  }
}

base::gofmt::Arg GoArg(const Signal& s) {
  return base::gofmt::Arg::Custom(SignalName(s.num), std::to_string(s.num), "syscall.Signal");
}

}  // namespace pillarwell::server::common
