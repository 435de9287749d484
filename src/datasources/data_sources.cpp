/*
 * Checks requested names, builds the errors for refused and stopped work, and takes the backend
 * clients through their lifecycle. Setup makes a new answer window and hands it out before the
 * first client is set up, then stops at the first failure. Start and Stop concern Vault alone and
 * run its renewal work in tasks that hold their own references to the client and the logger. A
 * null client pointer means that its steps are skipped.
 */
#include "datasources/data_sources.hpp"

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "logging/null_logger.hpp"
#include "multierr/multi_error.hpp"

namespace pillarwell::datasources {

const errs::Error ErrInvalidTarget = errs::Error::New("refused before any lookup");
const errs::Error ErrStopped = errs::Error::New("the request was stopped");

errs::Error StoppedError(std::string_view id, const errs::Error& reason) {
  // Wrapping lets GetInventory recognise a stopped lookup with errs::Is and start one of its own.
  return errs::Error::Wrap(ErrStopped, base::gofmt::Format("the secret of %#v was not created: %v",
                                                           std::string(id), reason));
}

errs::Error CheckTarget(std::string_view what, std::string_view name) {
  const char* why = nullptr;
  if (name.empty()) {
    why = "it is empty";
  } else {
    bool first = true;
    base::Rune last{0, 0};
    for (size_t i = 0; i < name.size(); i += last.len) {
      last = base::DecodeRune(name, i);
      if (base::IsControl(last.cp)) {
        why = "it holds a control character";
        break;
      }
      // There is no break here: the scan goes on, and a control character further in replaces this
      // reason. A leading tab is already caught above as a control character.
      if (first && base::IsUnicodeSpace(last.cp)) why = "it begins with white space";
      first = false;
    }
    // last still holds the final rune after the loop, so a trailing no-break space, two bytes in
    // UTF-8, is judged whole.
    if (!why && base::IsUnicodeSpace(last.cp)) why = "it ends with white space";
  }
  if (!why) return nullptr;
  return errs::Error::Wrap(
      ErrInvalidTarget, base::gofmt::Format("invalid %s %#v: %s; %v", what, std::string(name), why,
                                            ErrInvalidTarget));
}

// Fills in a discarding logger when none is set, so log is not null once this has been called.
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
  // Made before the clients are set up, so that they can start with it. Seconds become whole
  // milliseconds, cut off rather than rounded: 0.5 gives 500 and 0.0004 gives 0.
  sharedObjects = std::make_shared<base::http::AnswerWindow>(base::http::AnswerWindow::Limits{
      std::chrono::milliseconds(static_cast<int64_t>(SharedObjectTtl * 1000)),
      static_cast<size_t>(SharedObjectMaxEntries), static_cast<size_t>(SharedObjectMaxBytes)});
  if (NetBox) {
    NetBox->sharedObjects = sharedObjects;
    NetBox->BatchKeys = static_cast<size_t>(BatchKeyLimit);
  }
  if (Vault && sharedObjects->Enabled()) Vault->sharedObjects = sharedObjects;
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
    // On failure here NetBox and Licenses stay set up; nothing is rolled back.
    if (errs::Error err = co_await Vault->Setup()) {
      Log().Err("datasources.DataSources.Setup: Error when setting up Vault datasource: %v", err);
      co_return err;
    }
  }
  co_return nullptr;
}

namespace {

// The renewal runs on a task of its own; free functions with by-value parameters, so the
// task owns everything it uses.
base::ErrTask RunRenewal(std::shared_ptr<vault::Client> vault, logging::LoggerPtr log) {
  errs::Error e = co_await vault->Start();
  if (e) {
    log->Err("datasources.Datasources.Start: Error when starting Vault auth self-renewer: %v", e);
    co_return e;
  }
  log->Debug("datasources.Datasources.Start: Vault self-renewer was started successfully.");
  co_return nullptr;
}

base::ErrTask StopRenewal(std::shared_ptr<vault::Client> vault, logging::LoggerPtr log) {
  errs::Error e = co_await vault->Stop();
  if (e) {
    log->Err("datasources.Datasources.Stop: Error when stopping Vault auth self-renewer: %v", e);
    co_return e;
  }
  log->Debug("datasources.Datasources.Stop: Waiting for Vault to stop.");
  // A null RevokeResult leaves nothing to wait for. Otherwise the task stays suspended until the
  // result of the revocation arrives, so Stop does not return ahead of it.
  if (auto revoked = vault->RevokeResult()) co_await revoked->Receive();
  log->Debug("datasources.Datasources.Stop: Vault self-renewer was stopped successfully.");
  co_return nullptr;
}

}  // namespace

base::ErrTask DataSources::Start() {
  Log().Debug("datasources.Datasources.Start: Vault self-renewer starting.");
  if (!Vault) co_return nullptr;
  std::vector<base::ErrTask> tasks;
  // The task gets copies of both pointers, so it keeps the client and logger alive even if the
  // members are replaced meanwhile.
  tasks.push_back(RunRenewal(Vault, log));
  co_return co_await base::FanOut(std::move(tasks));
}

base::ErrTask DataSources::Stop() {
  if (!Vault) co_return nullptr;
  // Called for its side effect: StopRenewal uses log without a null check, so it must be set
  // before the pointer is copied.
  Log();
  std::vector<base::ErrTask> tasks;
  tasks.push_back(StopRenewal(Vault, log));
  co_return co_await base::FanOut(std::move(tasks));
}

}  // namespace pillarwell::datasources
