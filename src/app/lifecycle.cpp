// The lifecycle of a loaded configuration: Setup, Start (control loop, listener task, data
// task), Stop and Reload, with the systemd notifications.
//
// One stop path: the listener set owns the operating system's signals and hands reload
// signals to the reload queue; a side that ends (the listeners after a stop signal or a
// failure, the data sources' renewal) sets the stop event; the control loop then runs Stop,
// which stops in the reverse order of start: the listeners (and waits until their
// connections have drained), then the data sources.
#include "app/lifecycle.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "app/health.hpp"
#include "app/service.hpp"
#include "app/systemd.hpp"
#include "conf/config.hpp"
#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"
#include "multierr/multi_error.hpp"
#include "server/commands/data_commands.hpp"
#include "server/common/signals.hpp"

namespace pillarwell::app {
namespace {

using server::common::Signal;

// Makes the set-up data sources the ones that the commands use; returns the handler they
// replace (null at the first set-up).
std::shared_ptr<datasources::DataSources> PutInService(
    server::commands::DataHolder& holder,
    const std::shared_ptr<datasources::DataSources>& configured, const logging::LoggerPtr& log,
    const std::optional<datasources::RosterConfig>& roster) {
  auto handler = std::make_shared<datasources::DataSources>(*configured);
  handler->SetLogger({log});
  handler->SetRosterCfg(roster);
  return holder.Swap(std::move(handler));
}

// Stops data sources a reload replaced once no request holds their handler any more (every
// command holds the handler it started with), or when the wait is over, or at once when the
// service stops: revoking the token under a request in flight would fail it.
base::ErrTask Retire(std::shared_ptr<Lifecycle> life, std::shared_ptr<datasources::DataSources> old,
                     std::weak_ptr<datasources::DataSources> handler, logging::LoggerPtr log) {
  const auto start = base::Clock::now();
  const auto deadline = start + life->retire_wait;
  while (!handler.expired() && !life->stopping && base::Clock::now() < deadline) {
    co_await base::Sleep(std::chrono::milliseconds(20));
  }
  if (!handler.expired()) {
    log->Warning(
        "conf.Config.Reload: The replaced data sources are still in use after %d ms; stopping "
        "them anyway.",
        static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start)
                .count()));
  }
  errs::Error err = co_await old->Stop();
  if (err) {
    log->Warning("conf.Config.Reload: Error when stopping the replaced data sources: %v", err);
  } else {
    log->Info("conf.Config.Reload: The replaced data sources were stopped.");
  }
  life->retiring.Leave();
  co_return err;
}

// Tells systemd "<state>=1" and logs the outcome as the step `where` ("conf.Config.Start").
// Log lines carry the caller's source location.
errs::Error NotifySystemd(logging::Logger& log, std::string_view where, std::string_view state,
                          base::SourceLocation loc = base::SourceLocation::current()) {
  auto [supported, err] = SdNotify(std::string(state) + "=1");
  const std::string prefix = std::string(where) + ": ";
  if (err) {
    const std::string msg = prefix + "Error encountered when notifying systemd of changestate to " +
                            std::string(state) + " (supported: %v): %v";
    log.Err(logging::LogMsg(msg, loc), supported, err);
    return err;
  }
  const std::string msg = prefix + "Successfully notified systemd of changestate to " +
                          std::string(state) + " (supported: %v).";
  log.Debug(logging::LogMsg(msg, loc), supported);
  return nullptr;
}

}  // namespace

logging::Logger& Service::Log() {
  if (!cfg_->log) cfg_->log = std::make_shared<logging::NullLogger>();
  return *cfg_->log;
}

std::shared_ptr<Lifecycle> Service::Life(base::Executor ex) {
  if (!life_) life_ = std::make_shared<Lifecycle>(ex);
  return life_;
}

base::ErrTask Service::Setup() {
  auto ex = co_await asio::this_coro::executor;
  Log().Debug("conf.Config.Setup: Running setup tasks for data sources and listener servers.");
  std::vector<base::ErrTask> tasks;
  auto data = cfg_->Data;
  auto listeners = cfg_->Listeners;
  auto lg = cfg_->log;
  bool data_ok = false;
  // The commands read the data holder when they run (a reload swaps what it holds); the
  // listener set's Setup hands them to the enabled listeners.
  auto life = Life(ex);
  if (listeners) {
    listeners->SetCommandHandler(
        std::make_shared<server::commands::DataCommands>(cfg_->log, life->handler));
    listeners->SetHealthCheck(std::make_shared<ServiceHealth>(life));
  }
  if (data) {
    tasks.push_back([](std::shared_ptr<datasources::DataSources> data, logging::LoggerPtr lg,
                       bool* ok) -> base::ErrTask {
      lg->Debug("conf.Config.Setup: Setting up data sources.");
      if (errs::Error err = co_await data->Setup()) {
        lg->Err("conf.Config.Setup: Received error when setting up the data handler: %v", err);
        co_return err;
      }
      *ok = true;
      co_return nullptr;
    }(data, lg, &data_ok));
  }
  if (listeners) {
    tasks.push_back(
        [](std::shared_ptr<server::daemon::Listener> l, logging::LoggerPtr lg) -> base::ErrTask {
          lg->Debug("conf.Config.Setup: Setting up listener servers.");
          if (errs::Error err = l->Setup()) {
            lg->Err("conf.Config.Setup: Received error when setting up the lsiteners: %v", err);
            co_return err;
          }
          lg->Debug("conf.Config.Setup: Listeners set up.");
          co_return nullptr;
        }(listeners, lg));
  }
  errs::Error err = co_await base::FanOut(std::move(tasks));
  if (data_ok) {
    PutInService(*life->handler, data, cfg_->log, cfg_->Roster);
    life->active = data;
    Log().Debug("conf.Config.Setup: Data sources set up.");
  }
  co_return err;
}

base::ErrTask Service::Start() {
  auto ex = co_await asio::this_coro::executor;
  auto life = Life(ex);
  Log().Debug("conf.Config.Start: Initializing listener servers and signal traps.");
  if (cfg_->Listeners) {
    std::weak_ptr<Lifecycle> weak = life;
    cfg_->Listeners->SetReloadHandler([weak](int sig) {
      if (auto l = weak.lock()) l->reloads.TrySend(sig);
    });
  }
  life->serving = true;

  auto collected = std::make_shared<multierr::Collector>();
  auto done = std::make_shared<base::Event>(ex);
  std::vector<base::ErrTask> tasks;
  tasks.push_back(ControlLoop());
  tasks.push_back(ListenerTask());
  tasks.push_back(DataTask());
  base::Spawn(ex, base::FanOut(std::move(tasks)), [collected, done](errs::Error err) {
    if (auto* m = errs::As<multierr::MultiError>(err)) {
      for (const auto& e : m->Errors()) collected->Add(e);
    } else {
      collected->Add(err);
    }
    done->Set();
  });

  Log().Info("conf.Config.Start: Listeners started.");
  if (UnderSystemd()) {
    if (auto nerr = NotifySystemd(Log(), "conf.Config.Start", "READY")) co_return nerr;
  }
  Log().Debug("conf.Config.Start: Holding listeners open and waiting for stop (or reload) signal.");
  co_await done->Wait();
  Log().Debug("conf.Config.Start: Stop signal was received and services shut down.");
  co_return collected->ToError();
}

base::ErrTask Service::ListenerTask() {
  auto life = life_;
  Log().Debug("conf.Config.Start: Starting listener servers.");
  errs::Error err;
  if (cfg_->Listeners) {
    err = co_await cfg_->Listeners->Start();
  } else {
    err = errs::ErrNoDaemonServers;
  }
  if (err) Log().Err("conf.Config.Start: Error when starting listener servers: %v", err);
  isStopping = true;
  life->listeners_ended.Set();
  life->stop.Set();
  co_return err;
}

base::ErrTask Service::DataTask() {
  auto life = life_;
  Log().Debug("conf.Config.Start: Starting data handlers.");
  errs::Error err;
  // A reload may put new data sources into service; their renewal then takes over.
  for (;;) {
    auto ds = life->active;
    if (!ds) break;
    err = co_await ds->Start();
    if (err || isStopping || life->active == ds) break;
  }
  if (err) {
    Log().Err("conf.Config.Start: Error when starting data servers: %v", err);
    co_return err;
  }
  isStopping = true;
  life->stop.Set();
  co_return nullptr;
}

base::ErrTask Service::ControlLoop() {
  using namespace asio::experimental::awaitable_operators;
  auto life = life_;
  multierr::Collector errs_;
  for (;;) {
    auto next = co_await (life->reloads.Receive() || life->stop.Wait());
    std::optional<int> sig;
    if (next.index() == 0) sig = std::get<0>(next);
    if (sig) {
      Signal s{*sig};
      Log().Debug("conf.Config.Start: Received signal '%s' (%v:%#v)", s, s, s);
    }
    if (life->stop.IsSet()) {
      Log().Debug("conf.Config.Start: Daemons shut down; treating as STOP.");
      if (errs::Error err = co_await Stop()) {
        Log().Err("conf.Config.Start: Received error when stopping: %v", err);
        errs_.Add(err);
      }
      Log().Debug("conf.Config.Start: Exiting signal trap loop.");
      break;
    }
    if (!sig) continue;
    Signal s{*sig};
    Log().Debug("conf.Config.Start: Signal '%s' registered as RELOAD; reloading.", s);
    if (errs::Error err = co_await Reload()) {
      Log().Err("conf.Config.Start: Received error when reloading: %v", err);
      errs_.Add(err);
    }
    Log().Debug("conf.Config.Start: Continuing to wait for next signal after reload.");
  }
  co_return errs_.ToError();
}

base::ErrTask Service::Stop() {
  Log().Info("conf.Config.Stop: Stopping listeners.");
  const bool serving = life_ && life_->serving;
  // Listeners that have ended by themselves (a stop signal, a failure) are not stopped again.
  if (cfg_->Listeners && !(serving && life_->listeners_ended.IsSet())) {
    if (errs::Error err = cfg_->Listeners->Stop()) {
      Log().Err("conf.Config.Stop: Received error when stopping listeners: %v", err);
    }
  }
  // The data sources stop only once the connections in flight have drained.
  if (serving) co_await life_->listeners_ended.Wait();
  errs::Error notify_err;
  if (UnderSystemd()) notify_err = NotifySystemd(Log(), "conf.Config.Stop", "STOPPING");
  Log().Debug("conf.Config.Stop: Stopping data handlers.");
  errs::Error err;
  if (life_) {
    // Data sources replaced by a reload stop now, and the stop waits for them.
    life_->stopping = true;
    co_await life_->retiring.WaitIdle();
  }
  auto active = life_ ? life_->active : nullptr;
  if (active) {
    err = co_await active->Stop();
    if (err) Log().Err("conf.Config.Stop: Received error when stopping datahandlers: %v", err);
  }
  Log().Info("conf.Config.Stop: Listeners stopped. Data handlers stopped.");
  co_return err ? err : notify_err;
}

base::ErrTask Service::Reload() {
  bool sysd = isSysd();
  if (sysd) {
    if (auto nerr = NotifySystemd(Log(), "conf.Config.Reload", "RELOADING")) co_return nerr;
  }
  errs::Error err;
  if (!cfg_->confPath.empty()) {
    auto [fresh, perr] = conf::NewConf(cfg_->confPath, {cfg_->log});
    if (perr) {
      Log().Err("conf.Config.Reload: Received error when parsing new config: %v", perr);
      err = perr;
    } else {
      err = co_await Apply(fresh);
    }
  }
  auto& m = metrics::Get();
  m.reloads[metrics::I(err ? metrics::Outcome::Error : metrics::Outcome::Ok)].Inc();
  m.last_reload_time.Set(metrics::UnixNow());
  if (sysd) co_return NotifySystemd(Log(), "conf.Config.Reload", "READY");
  co_return err;
}

base::ErrTask Service::Apply(std::shared_ptr<conf::Config> fresh) {
  // The new file must pass the same check as at start (which logs in to Vault with the new
  // credentials) and its data sources must set up; only then does it go into service.
  if (errs::Error err = co_await fresh->Check()) {
    Log().Err("conf.Config.Reload: New configuration failed its check; keeping the running one: %v",
              err);
    co_return err;
  }
  if (!fresh->Data) co_return nullptr;
  if (errs::Error err = co_await fresh->Data->Setup()) {
    Log().Err(
        "conf.Config.Reload: Could not set up the new data sources; keeping the running ones: %v",
        err);
    // The new token is left to expire: its renewal never started.
    co_return err;
  }
  auto ex = co_await asio::this_coro::executor;
  auto life = Life(ex);
  auto old = life->active;
  cfg_->Data = fresh->Data;
  cfg_->Roster = fresh->Roster;
  std::weak_ptr<datasources::DataSources> old_handler =
      PutInService(*life->handler, cfg_->Data, cfg_->log, cfg_->Roster);
  life->active = cfg_->Data;
  Log().Info(
      "conf.Config.Reload: New data sources and roster settings are in service; listener "
      "settings take effect at the next restart.");
  // Requests in flight keep the old handler; the old data sources stop (their renewal ends,
  // their token is revoked) once those requests are done. The data task then runs the new
  // renewal. A stop of the service waits for this.
  if (old && old != cfg_->Data && life->retiring.Enter()) {
    base::Spawn(ex, Retire(life, old, old_handler, cfg_->log));
  }
  co_return nullptr;
}

}  // namespace pillarwell::app
