#include "server/daemon/listener.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include "logging/null_logger.hpp"
#include "multierr/multi_error.hpp"
#include "server/common/signals.hpp"

namespace pillarwell::server::daemon {
namespace detail {

// The signal registration (kept for the life of the Listener once made) and the queue the
// signal loop reads: room for one signal, a signal arriving while it is full is dropped.
struct SignalState {
  explicit SignalState(base::Executor ex) : set(ex), queue(ex, 1) {}
  asio::signal_set set;
  asio::experimental::channel<void(asio::error_code, int)> queue;
  bool running = false;
  // Set by a Stop that did not come from the signal loop: the loop ends too, so that Start
  // returns once the listeners have ended instead of waiting for a signal.
  bool stop_requested = false;
};

}  // namespace detail

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Moves delivered signals into the queue while Start runs; ends when the signal loop has
// ended (it cancels the wait). Signals arriving later stay pending in the registration.
base::ErrTask ForwardSignals(std::shared_ptr<detail::SignalState> st) {
  for (;;) {
    auto [ec, sig] = co_await st->set.async_wait(kTuple);
    if (ec) co_return nullptr;
    if (st->running) (void)st->queue.try_send(asio::error_code{}, sig);
  }
}

// Runs the UNIX socket listener. The HTTP listener (when there is one) lingers after a stop
// until this one has drained, so that health probes see "stopping" meanwhile.
base::ErrTask RunSocket(std::shared_ptr<listener::Socket> s, std::shared_ptr<listener::HTTP> http,
                        logging::LoggerPtr log) {
  if (!s || !s->IsEnabled()) {
    log->Debug("server.daemon.Listener.run: IPC/UDS socket disabled");
    co_return nullptr;
  }
  errs::Error err = co_await s->Listen();
  if (http) http->Close();
  if (err) {
    log->Err("server.daemon.Listener.run: Error when starting IPC/UDS socket: %v", err);
    co_return err;
  }
  log->Debug("server.daemon.Listener.run: IPC/UDS socket closed.");
  co_return nullptr;
}

base::ErrTask RunHttp(std::shared_ptr<listener::HTTP> h, logging::LoggerPtr log) {
  if (!h || !h->IsEnabled()) {
    log->Debug("server.daemon.Listener.run: HTTP disabled");
    co_return nullptr;
  }
  if (auto err = co_await h->Listen()) {
    log->Err("server.daemon.Listener.run: Error when starting HTTP listener: %v", err);
    co_return err;
  }
  log->Debug("server.daemon.Listener.run: HTTP closed.");
  co_return nullptr;
}

// How the log lines of the set name one listener kind.
struct KindNames {
  const char* listener;  // "Setting up <listener> listener (if defined and enabled)"
  const char* server;    // "<server> disabled", "<server> closed."
  const char* stopped;   // "Stopped <stopped>."
};

// The listener kinds that accept no connections: nothing to run.
base::ErrTask RunInert(bool enabled, logging::LoggerPtr log, KindNames names) {
  log->Debug(enabled ? "server.daemon.Listener.run: %s closed."
                     : "server.daemon.Listener.run: %s disabled",
             names.server);
  co_return nullptr;
}

template <class L>
bool Enabled(const std::shared_ptr<L>& l) {
  return l && l->IsEnabled();
}

base::ErrTask RunKind(const std::shared_ptr<listener::HTTP>& h, KindNames, logging::LoggerPtr log) {
  return RunHttp(h, std::move(log));
}

template <class L>
base::ErrTask RunKind(const std::shared_ptr<L>& l, KindNames names, logging::LoggerPtr log) {
  return RunInert(Enabled(l), std::move(log), names);
}

// Calls `f(names, listener)` for each listener kind of the set, in the fixed order of the
// set's log (the listener may be null).
template <class F>
void ForEachKind(const Listener& set, F&& f) {
  f(KindNames{"IPC/UDS", "IPC/UDS socket", "IPC/UDS"}, set.Socket);
  f(KindNames{"HTTP(S)", "HTTP", "HTTP"}, set.HTTP);
  f(KindNames{"gRPC", "gRPC", "gRPC"}, set.GRPC);
  f(KindNames{"TLS network socket", "TLS socket", "TLS"}, set.TlsSocket);
}

}  // namespace

logging::Logger& Listener::Log() {
  if (!log) log = std::make_shared<logging::NullLogger>();
  return *log;
}

void Listener::SetLogger(const std::vector<logging::LoggerPtr>& loggers) {
  log = logging::FirstLogger(loggers);
  Log().Debug("server.daemon.Listener.SetLogger: Added log to Listener.");
}

void Listener::SetReloadHandler(std::function<void(int)> handler) {
  reloadHandler_ = std::move(handler);
}

void Listener::SetHealthCheck(std::shared_ptr<listener::HealthCheck> check) {
  healthCheck_ = check;
  if (HTTP) HTTP->SetHealthCheck(std::move(check));
}

void Listener::SetCommandHandler(std::shared_ptr<listener::CommandHandler> handler) {
  cmdHandler_ = handler;
  ForEachKind(*this, [&](KindNames, const auto& l) {
    if (l) l->SetCommandHandler(handler);
  });
}

int Listener::getNumServers() const {
  int n = 0;
  ForEachKind(*this, [&](KindNames, const auto& l) { n += Enabled(l); });
  return n;
}

errs::Error Listener::Setup() {
  auto& l = Log();
  const std::vector<logging::LoggerPtr> logs = {log};
  l.Info("server.daemon.Listener.Setup: Setting up listeners...");
  ForEachKind(*this, [&](KindNames names, const auto& server) {
    l.Debug("server.daemon.Listener.Setup: Setting up %s listener (if defined and enabled)",
            names.listener);
    if (Enabled(server)) {
      server->AddLogger(logs);
      if (cmdHandler_) server->SetCommandHandler(cmdHandler_);
    } else {
      l.Debug("server.daemon.Listener.Setup: %s disabled", names.server);
    }
  });
  return nullptr;
}

errs::Error Listener::Cleanup() {
  auto& l = Log();
  l.Info("server.daemon.Listener.Cleanup: Cleaning up listeners...");
  ForEachKind(*this, [&](KindNames names, const auto& server) {
    l.Debug("server.daemon.Listener.Cleanup: Cleaning up %s listener (if defined and enabled)",
            names.listener);
    if (!Enabled(server)) l.Debug("server.daemon.Listener.Cleanup: %s disabled", names.server);
  });
  return nullptr;
}

errs::Error Listener::Reload() {
  auto& l = Log();
  l.Info("server.daemon.Listener.Reload: Reloading listeners...");
  ForEachKind(*this, [&](KindNames names, const auto&) {
    l.Debug("server.daemon.Listener.Reload: Reloading %s listener (if defined and enabled)",
            names.listener);
  });
  return nullptr;
}

errs::Error Listener::Stop() {
  auto& l = Log();
  if (signals_ && signals_->running) {
    signals_->stop_requested = true;
    signals_->queue.cancel();
  }
  multierr::Collector errors;
  l.Debug("server.Daemon.Listener.Stop: Listener server(s) is/are shutting down.");
  ForEachKind(*this, [&](KindNames names, const auto& server) {
    l.Debug("server.daemon.Listener.Stop: Stopping %s listener (if defined and enabled)",
            names.listener);
    if (!Enabled(server)) return;
    if (auto err = server->Stop()) {
      l.Err("server.daemon.Listener.Stop: Received error when stopping %s server: %v", names.server,
            err);
      errors.Add(err);
    }
    l.Debug("server.daemon.Listener.Stop: Stopped %s.", names.stopped);
  });
  if (auto err = errors.ToError()) {
    l.Err("server.daemon.Listener.Stop: Received error(s) when stopping listeners:\n%v", err);
    return err;
  }
  return nullptr;
}

// The run tasks of the four kinds (a plain function: the lambda stays out of the coroutine).
std::vector<base::ErrTask> Listener::RunTasks() {
  auto& l = Log();
  std::vector<base::ErrTask> tasks;
  const auto http = Enabled(HTTP) ? HTTP : nullptr;
  if (http) http->SetLinger(Enabled(Socket));
  ForEachKind(*this, [&](KindNames names, const auto& server) {
    l.Debug("server.daemon.Listener.run: Starting %s listener (if defined and enabled)",
            names.listener);
    if constexpr (std::is_same_v<std::decay_t<decltype(server)>,
                                 std::shared_ptr<listener::Socket>>) {
      tasks.push_back(RunSocket(server, http, log));
    } else {
      tasks.push_back(RunKind(server, names, log));
    }
  });
  return tasks;
}

base::ErrTask Listener::run() {
  auto& l = Log();
  l.Info("server.daemon.Listener.run: Starting listeners...");
  if (auto err = co_await base::FanOut(RunTasks())) {
    l.Err("server.daemon.Listener.run: Received error(s) when starting listeners:\n%v", err);
    co_return err;
  }
  co_return nullptr;
}

bool Listener::DeliverSignal(int sig) {
  if (!signals_ || !signals_->running) return false;
  return signals_->queue.try_send(asio::error_code{}, sig);
}

base::ErrTask Listener::SignalLoop(std::shared_ptr<detail::SignalState> st) {
  auto& l = Log();
  multierr::Collector errors;
  l.Debug("server.daemon.Listener.Start: Signal trap waiting for a stop signal.");
  while (!st->stop_requested) {
    auto [ec, sig] = co_await st->queue.async_receive(kTuple);
    if (ec) break;
    const common::Signal s{sig};
    l.Debug("server.daemon.Listener.Start: Received signal '%s' (%v:%#v)", s, s, s);
    if (common::IsStopSig(sig)) {
      l.Debug("server.daemon.Listener.Start: Signal '%s' registered as STOP; shutting down.", s);
      if (auto err = Stop()) {
        l.Err("server.daemon.Listener.Start: Received error when stopping: %v", err);
        errors.Add(err);
      }
      l.Debug("server.daemon.Listener.Start: Exiting signal trap loop.");
      break;
    }
    if (common::IsReloadSig(sig)) {
      l.Debug("server.daemon.Listener.Start: Signal '%s' registered as RELOAD; reloading.", s);
      if (auto err = Reload()) {
        l.Err("server.daemon.Listener.Start: Received error when reloading: %v", err);
        errors.Add(err);
      }
      if (reloadHandler_) reloadHandler_(sig);
      l.Debug("server.daemon.Listener.Start: Continuing to wait for next signal after reload.");
    }
  }
  // The forwarder ends with the loop; the registration stays.
  asio::error_code ignored;
  st->set.cancel(ignored);
  co_return errors.ToError();
}

base::ErrTask Listener::RunTask(std::shared_ptr<detail::SignalState> st) {
  Log().Debug("server.daemon.Listener.Start: Starting listening servers.");
  if (auto err = co_await run()) {
    (void)st->queue.try_send(asio::error_code{}, SIGTERM);
    co_return err;
  }
  Log().Debug("server.daemon.Listener.Start: Listening servers exited.");
  co_return nullptr;
}

base::ErrTask Listener::Start() {
  if (getNumServers() == 0) co_return errs::ErrNoDaemonServers;
  auto& l = Log();
  auto ex = co_await asio::this_coro::executor;
  if (!signals_) {
    signals_ = std::make_shared<detail::SignalState>(ex);
    for (const auto* list : {&common::StopSigs, &common::ReloadSigs}) {
      for (int sig : *list) {
        asio::error_code ec;
        signals_->set.add(sig, ec);
        if (ec) {
          l.Err("server.daemon.Listener.Start: Unable to trap signal '%s': %v", common::Signal{sig},
                ec.message());
        }
      }
    }
  }
  auto st = signals_;
  // A value left from an earlier run must not stop this one.
  while (st->queue.try_receive([](asio::error_code, int) {})) {
  }
  st->running = true;
  st->stop_requested = false;
  l.Debug("server.daemon.Listener.Start: Signal traps initialized.");
  l.Debug("server.daemon.Listener.Start: Starting signal trap.");
  std::vector<base::ErrTask> tasks;
  tasks.push_back(ForwardSignals(st));
  tasks.push_back(SignalLoop(st));
  tasks.push_back(RunTask(st));
  l.Debug("server.daemon.Listener.Start: Waiting to receive stop signal...");
  auto err = co_await base::FanOut(std::move(tasks));
  st->running = false;
  l.Debug("server.daemon.Listener.Start: Listening servers stopped.");
  co_return err;
}

}  // namespace pillarwell::server::daemon
