#include "datasources/data_sources.hpp"

#include "logging/null_logger.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::datasources {

std::shared_ptr<DataSources> DataHandler;

logging::Logger& DataSources::Log() {
  if (!log) log = std::make_shared<logging::NullLogger>();
  return *log;
}

void DataSources::SetLogger(const std::vector<logging::LoggerPtr>& loggers) {
  log = nullptr;
  for (const auto& l : loggers) {
    if (l) {
      log = l;
      break;
    }
  }
  if (!log) log = std::make_shared<logging::NullLogger>();
  if (NetBox) NetBox->AddLogger({log});
  if (Licenses) Licenses->AddLogger({log});
  if (Vault) Vault->AddLogger({log});
}

base::ErrTask DataSources::Cleanup() {
  if (NetBox) {
    if (errs::Error err = NetBox->Cleanup()) co_return err;
  }
  if (Vault) {
    if (errs::Error err = co_await Vault->Cleanup()) co_return err;
  }
  co_return nullptr;
}

base::ErrTask DataSources::Setup() {
  auto ex = co_await asio::this_coro::executor;
  Log().Debug("datasources.DataSources.Setup: Initializing data sources handler.");
  if (NetBox) {
    if (errs::Error err = NetBox->Setup(ex)) {
      Log().Err("datasources.DataSources.Setup: Error when setting up NetBox datasource: %v", err);
      co_return err;
    }
  }
  if (Licenses) {
    if (errs::Error err = Licenses->Setup(ex)) {
      Log().Err("datasources.DataSources.Setup: Error when setting up Licensing datasource: %v",
                err);
      co_return err;
    }
  }
  if (Vault) {
    if (errs::Error err = co_await Vault->Setup()) {
      Log().Err("datasources.DataSources.Setup: Error when setting up Vault datasource: %v", err);
      co_return err;
    }
  }
  co_return nullptr;
}

base::ErrTask DataSources::Start() {
  Log().Debug("datasources.Datasources.Start: Vault self-renewer starting.");
  if (!Vault) co_return nullptr;
  auto vault = Vault;
  auto self_log = log;
  errs::Error err = co_await base::FanOut(1, [vault, self_log](size_t) -> base::ErrTask {
    errs::Error e = co_await vault->Start();
    if (e) {
      self_log->Err("datasources.Datasources.Start: Error when starting Vault auth self-renewer: %v",
                    e);
      co_return e;
    }
    self_log->Debug("datasources.Datasources.Start: Vault self-renewer was started successfully.");
    co_return nullptr;
  });
  co_return err;
}

base::ErrTask DataSources::Stop() {
  if (!Vault) co_return nullptr;
  auto vault = Vault;
  auto self_log = log ? log : std::make_shared<logging::NullLogger>();
  errs::Error err = co_await base::FanOut(1, [vault, self_log](size_t) -> base::ErrTask {
    errs::Error e = co_await vault->Stop();
    if (e) {
      self_log->Err("datasources.Datasources.Stop: Error when stopping Vault auth self-renewer: %v",
                    e);
      co_return e;
    }
    self_log->Debug("datasources.Datasources.Stop: Waiting for Vault to stop.");
    if (auto revoked = vault->RevokeChan()) co_await revoked->Receive();
    self_log->Debug("datasources.Datasources.Stop: Vault self-renewer was stopped successfully.");
    co_return nullptr;
  });
  co_return err;
}

}  // namespace pillarwell::datasources
