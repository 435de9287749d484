// Listener: the set of configured listeners, one optional record per listener kind, and the
// lifecycle that runs them: Setup, Cleanup, Start (runs until the set is stopped, with its own
// signal loop: SIGQUIT, SIGINT and SIGTERM stop the set, SIGHUP reloads it), Stop, Reload.
// The set is the process's only owner of these signals: a reload signal is also handed to
// the reload handler (the configuration's reload queue), see SetReloadHandler.
//
// Start, run and the signal loop are coroutines on the caller's executor; Stop, Setup,
// Cleanup and Reload complete at once and must be called on that same loop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "logging/logger.hpp"
#include "server/listener/command_handler.hpp"
#include "server/listener/grpc.hpp"
#include "server/listener/http.hpp"
#include "server/listener/socket.hpp"
#include "server/listener/tls_socket.hpp"

namespace pillarwell::server::daemon {

namespace detail {
struct SignalState;
}

struct Listener {
  // Held by shared pointer: a listener owns runtime state (its socket, its logger) that must
  // not be copied, and an absent listener is a null pointer.
  std::shared_ptr<listener::Socket> Socket;
  std::shared_ptr<listener::HTTP> HTTP;
  std::shared_ptr<listener::GRPC> GRPC;
  std::shared_ptr<listener::TlsSocket> TlsSocket;

  // Run-time state (not read from the configuration file).
  logging::LoggerPtr log;

  // Keeps the first present logger of `loggers` (a discarding one when there is none).
  void SetLogger(const std::vector<logging::LoggerPtr>& loggers);
  // Gives the listeners the handler their commands answer from (see Setup).
  void SetCommandHandler(std::shared_ptr<listener::CommandHandler> handler);
  // Gives the HTTP listener what /healthz and /readyz report.
  void SetHealthCheck(std::shared_ptr<listener::HealthCheck> check);
  // Called on the loop with every reload signal the signal loop takes, after the set's own
  // Reload; it must not block (it only queues the signal).
  void SetReloadHandler(std::function<void(int)> handler);

  // Hands the set's logger and command handler to every enabled listener.
  errs::Error Setup();
  errs::Error Cleanup();
  // Runs the enabled listeners until a stop signal (or a listener's failure) stops them.
  // ErrNoDaemonServers at once when none is enabled. Signals are trapped from the first
  // call on and stay trapped while this record lives; one waiting signal is kept, further
  // ones are dropped.
  base::ErrTask Start();
  // Stops the listeners. Called while Start runs (from its signal loop or from elsewhere),
  // Start then returns once the listeners have ended.
  errs::Error Stop();
  errs::Error Reload();

  // Puts `sig` into the signal queue of a running Start, as a delivered signal would be.
  // False when Start is not running or a signal is already waiting.
  bool DeliverSignal(int sig);

  // Runs the four listener kinds; returns when all have ended.
  base::ErrTask run();
  // Number of enabled listeners.
  int getNumServers() const;

 private:
  logging::Logger& Log();
  std::vector<base::ErrTask> RunTasks();
  base::ErrTask SignalLoop(std::shared_ptr<detail::SignalState> st);
  base::ErrTask RunTask(std::shared_ptr<detail::SignalState> st);

  std::shared_ptr<listener::CommandHandler> cmdHandler_;
  std::shared_ptr<listener::HealthCheck> healthCheck_;
  std::function<void(int)> reloadHandler_;
  std::shared_ptr<detail::SignalState> signals_;
};

}  // namespace pillarwell::server::daemon
