// The service run: load, check, set up and run the configuration on the event loop.
#include "cmd/pillarwell/service_run.hpp"

#include <memory>

#include "app/service.hpp"
#include "app/systemd.hpp"
#include "base/async.hpp"
#include "cmd/pillarwell/startup.hpp"
#include "cmd/pillarwell/watchdog.hpp"
#include "conf/config.hpp"
#include "datasources/vault/key_pool.hpp"

namespace pillarwell::cmd {
namespace {

[[noreturn]] void Fail(const logging::LoggerPtr& logger, const errs::Error& err) {
  logger->Shutdown();
  Abort(err);
}

}  // namespace

int RunService(std::string conf_path, logging::LoggerPtr logger) {
  // Whether we run under systemd is decided once, now; reloads use this value.
  (void)app::isSysd();
  base::EventLoop loop;
  // The watchdog pings from the loop for the whole run: check, set-up, service and stop.
  std::unique_ptr<Watchdog> watchdog;
  if (auto timeout = WatchdogTimeout()) {
    watchdog = std::make_unique<Watchdog>(loop.executor(), Watchdog::PeriodFor(*timeout), logger);
    watchdog->Start();
  }

  auto [cfg, err] = conf::NewConf(conf_path, {logger});
  if (err) {
    logger->Crit("main: Error when parsing %v: %v", conf_path, err);
    Fail(logger, err);
  }
  if (err = loop.RunTask(cfg->Check()); err) {
    logger->Crit("main: Error when checking configuration %v: %v", conf_path, err);
    Fail(logger, err);
  }
  auto service = std::make_unique<app::Service>(cfg);
  if (err = loop.RunTask(service->Setup()); err) {
    logger->Crit("main: Error when setting up main configuration stack: %v", err);
    Fail(logger, err);
  }
  logger->Info("main: Service configured.");
  if (err = loop.RunTask(service->Start()); err) {
    logger->Crit("main: Error when starting Configuration: %v", err);
    Fail(logger, err);
  }
  logger->Info("main: Service shut down.");
  if (watchdog) {
    watchdog->Stop();
    (void)loop.RunTask(watchdog->Stopped());
  }
  logger->Shutdown();
  // The clients hold timers of the loop: let them go while the loop still exists (the
  // configuration and the service hold every reference to them, the service also the
  // commands' data holder).
  service.reset();
  cfg.reset();
  // No key may still be in the making when OpenSSL cleans up at exit.
  datasources::vault::KeyPool::Global().Stop();
  return 0;
}

}  // namespace pillarwell::cmd
