// The operating-system signals the service reacts to, and their names as logs print them.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "base/gofmt.hpp"

namespace pillarwell::server::common {

// Signals that stop the service, in this order.
extern const std::vector<int> StopSigs;
// Signals that reload the configuration.
extern const std::vector<int> ReloadSigs;

bool IsStopSig(int sig);
bool IsReloadSig(int sig);

// A signal number as a format value: "%s"/"%v" print its name ("terminated", "hangup"),
// "%#v" its number.
struct Signal {
  int num = 0;
};

// The conventional lower-case description of a signal ("interrupt", "quit", ...);
// "signal N" for one without a description.
std::string SignalName(int sig);

base::gofmt::Arg GoArg(const Signal& s);

}  // namespace pillarwell::server::common
