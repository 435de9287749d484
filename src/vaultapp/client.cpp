// Client lifecycle: clean-up, set-up, login, the renewal loop and its stop.
#include "vaultapp/client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/gofmt.hpp"
#include "logging/get_logger.hpp"
#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"
#include "vaultapp/client_state.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/go_time.hpp"
#include "vaultapp/response_error.hpp"
#include "vaultapp/token_timing.hpp"

namespace pillarwell::vaultapp {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using StatePtr = std::shared_ptr<Client::State>;

// Line-format flags of the default logger (date, time, microseconds, short file name).
constexpr int kDefaultLogFlags = 75;

// Makes sure a logger is set: GetLogger's default destination (no files), debug off.
errs::Error EnsureLogger(Client::State& st) {
  if (st.log) return nullptr;
  auto [log, err] =
      logging::GetLogger(false, "vaultapp", kDefaultLogFlags, std::vector<std::string>{});
  st.log = log ? log : std::make_shared<logging::NullLogger>();
  return err;
}

std::string NormaliseBaseUrl(std::string url) {
  constexpr std::string_view kApi = "/api/";
  if (url.size() >= kApi.size() && url.compare(url.size() - kApi.size(), kApi.size(), kApi) == 0) {
    return url;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

// The AppRole login body (built outside the coroutines: GCC 12 mishandles braced JSON
// literals in coroutine frames).
nlohmann::json LoginBody(const AppRoleCreds& creds) {
  nlohmann::json body = nlohmann::json::object();
  body["role_id"] = creds.RoleID;
  body["secret_id"] = creds.SecretID;
  return body;
}

// Logs in with AppRole; the new token replaces the handler's on success.
asio::awaitable<errs::Error> Auth(StatePtr st, std::shared_ptr<Handler> h) {
  auto& log = st->Log();
  const AppRoleCreds creds = st->creds;
  // The role ID is a credential like the secret ID: never logged.
  log.Debug("vaultapp.Client.auth: Performing AppRole login to Vault.");
  errs::Error build_err;
  if (!h) {
    build_err = ErrNotSetup;
  } else if (creds.RoleID.empty()) {
    build_err = errs::Error::New("no role ID provided for login");
  } else if (creds.SecretID.empty()) {
    build_err = errs::Error::New("no secret ID provided for login");
  }
  if (build_err) {
    log.Err(
        "vaultapp.Client.auth: Received error during Vault auth fetch for the authenticator: %v",
        build_err);
    co_return build_err;
  }
  std::string mount = creds.Mount.value_or(kDefaultAuthMount);
  SecretResult r = co_await h->Login("auth/" + mount + "/login", LoginBody(creds));
  auto& logins = metrics::Get().vault_logins;
  if (r.err) {
    logins[metrics::I(metrics::Outcome::Error)].Inc();
    log.Err("vaultapp.Client.auth: Received error during Vault auth for login: %v", r.err);
    co_return r.err;
  }
  if (!r.value || !r.value->Auth || r.value->Auth->ClientToken.empty()) {
    logins[metrics::I(metrics::Outcome::Error)].Inc();
    log.Err("vaultapp.Client.auth: Failed to auth to Vault successfully; check credentials.");
    co_return ErrNoCreds;
  }
  logins[metrics::I(metrics::Outcome::Ok)].Inc();
  st->NoteLease(r.value->Auth->LeaseDuration);
  h->SetToken(r.value->Auth->ClientToken);
  log.Info("vaultapp.Client.auth: Successfully authenticated to Vault.");
  co_return nullptr;
}

// Whether an error is Vault's 403 (the token is not accepted).
bool IsDenied(const errs::Error& err) {
  const auto* re = errs::As<ResponseError>(err);
  return re && re->StatusCode == 403;
}

// One recovery: a request sent with the current token was denied. lookup-self tells a token
// that is gone (revoked, expired: 403 again) from a policy that denies the path (the token
// is fine, the denial stands). A token that is gone is replaced by a login at once, at most
// one login a second.
asio::awaitable<bool> RecoverOnce(StatePtr st, std::shared_ptr<Handler> h) {
  auto& log = st->Log();
  SecretResult look = co_await h->LookupSelf();
  if (!look.err) {
    log.Debug(
        "vaultapp.Client.recoverToken: Vault denied a request but the token is valid; the "
        "denial stands.");
    co_return false;
  }
  if (!IsDenied(look.err)) {
    log.Err("vaultapp.Client.recoverToken: Received error when checking the Vault token: %v",
            look.err);
    co_return false;
  }
  const TimePoint now = st->time->Now();
  if (st->lastRecoveryLogin && now >= *st->lastRecoveryLogin &&
      now - *st->lastRecoveryLogin < std::chrono::seconds(1)) {
    log.Warning(
        "vaultapp.Client.recoverToken: The Vault token is no longer valid and the last login "
        "was less than a second ago; not logging in again yet.");
    co_return false;
  }
  st->lastRecoveryLogin = now;
  log.Warning(
      "vaultapp.Client.recoverToken: The Vault token is no longer valid (revoked or expired); "
      "logging in again.");
  if (errs::Error err = co_await Auth(st, h)) {
    log.Err("vaultapp.Client.recoverToken: Received error when logging in to Vault again: %v", err);
    co_return false;
  }
  co_return true;
}

// The handler's token recovery: callers denied while one recovery runs share it; a caller
// whose token was already replaced sends again at once.
asio::awaitable<bool> RecoverToken(std::weak_ptr<Client::State> wst, std::weak_ptr<Handler> wh,
                                   std::string used_token) {
  StatePtr st = wst.lock();
  std::shared_ptr<Handler> h = wh.lock();
  if (!st || !h) co_return false;
  if (h->Token() != used_token) co_return !h->Token().empty();
  if (st->recoveryRun) {
    auto run = st->recoveryRun;
    co_await run->done.Wait();
    co_return run->renewed;
  }
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Client::State::RecoveryRun>(ex);
  st->recoveryRun = run;
  bool renewed = false;
  try {
    renewed = co_await RecoverOnce(st, h);
  } catch (...) {
    st->Log().Err("vaultapp.Client.recoverToken: Received error when recovering the token: %v",
                  base::ErrorFromException(std::current_exception()));
  }
  run->renewed = renewed;
  if (st->recoveryRun == run) st->recoveryRun.reset();
  run->done.Set();
  co_return renewed;
}

asio::awaitable<void> RenewPassImpl(StatePtr st) {
  auto& log = st->Log();
  std::shared_ptr<Handler> h = st->handler;
  if (!h) {
    log.Err("vaultapp.Client.checkAuthRenew: Received error when fetching self token for Vault: %v",
            ErrNotSetup);
    co_return;
  }
  std::optional<Secret> lookup;
  SecretResult r = co_await h->LookupSelf();
  if (r.err) {
    log.Err("vaultapp.Client.checkAuthRenew: Received error when fetching self token for Vault: %v",
            r.err);
  } else {
    lookup = std::move(r.value);
  }
  auto [timing, terr] = getExpires(lookup, st->RenewRatio());
  if (!terr && timing.expires) st->NoteExpiry(*timing.expires);
  if (terr) {
    log.Err(
        "vaultapp.Client.checkAuthRenew: Received error when parsing out expires, ttl, and "
        "renewAfter for Vault: %v",
        terr);
    timing = TokenTiming{};
  }
  auto [renewable, rerr] = TokenIsRenewable(lookup);
  if (rerr) {
    log.Err(
        "vaultapp.Client.checkAuthRenew: Received error when checking if Vault self-token is "
        "renewable: %v",
        rerr);
  }
  TimePoint now = st->time->Now();
  if (!RenewDue(timing, now)) {
    log.Debug("vaultapp.Client.checkAuthRenew: Vault self-renewal not due; sleeping for %v.",
              Duration{st->period});
    co_return;
  }
  log.Info(
      "vaultapp.Client.checkAuthRenew: Vault self-renewal triggered by renewal period/ratio. ");
  Instant renew_after{timing.renewAfter.value_or(TimePoint{}), !timing.renewAfter};
  log.Debug(
      "vaultapp.Client.checkAuthRenew: Checking/renewing auth:\n\tcanRenew: %v\n\tcurrent time: "
      "%v (%v)\n\trenewAfter: %v (%v)\n\texpiry: %v\n\tttl: %v",
      renewable, Instant{now}, FormatRfc3339Nano(now), renew_after,
      renew_after.zero ? std::string("0001-01-01T00:00:00Z") : FormatRfc3339Nano(renew_after.t),
      Instant{timing.expires.value_or(TimePoint{}), !timing.expires}, Duration{timing.ttl});
  if (renewable) {
    log.Debug("vaultapp.Client.checkAuthRenew: Current Vault token is renewable; renewing for %s.",
              Duration{timing.ttl});
    SecretResult rr = co_await h->RenewSelf(RenewIncrement(timing));
    auto& renewals = metrics::Get().vault_renewals;
    renewals[metrics::I(rr.err ? metrics::Outcome::Error : metrics::Outcome::Ok)].Inc();
    if (!rr.err && rr.value && rr.value->Auth) st->NoteLease(rr.value->Auth->LeaseDuration);
    if (rr.err) {
      log.Err(
          "vaultapp.Client.checkAuthRenew: Received error when renewing current Vault token: %v",
          rr.err);
    }
  } else {
    log.Debug(
        "vaultapp.Client.checkAuthRenew: Current Vault token is non-renewable; "
        "regenerating/re-authenticating.");
    if (errs::Error err = co_await Auth(st, h)) {
      log.Err(
          "vaultapp.Client.checkAuthRenew: Received error when regenerating Vault token (as the "
          "current/old one is unable to be renewed): %v",
          err);
    }
  }
  log.Info("vaultapp.Client.checkAuthRenew: Vault auth self-renewal successfully completed.");
  log.Debug("vaultapp.Client.checkAuthRenew: Vault self-renewal complete; sleeping for %v.",
            Duration{st->period});
}

// The renewal loop. It keeps the queues it started with, so a loop abandoned by a timed-out
// stop can never report into the queues of a later Setup.
asio::awaitable<errs::Error> checkAuthRenew(StatePtr st, uint64_t gen) {
  auto ex = co_await asio::this_coro::executor;
  auto& log = st->Log();
  st->MakeChans(ex);
  std::shared_ptr<OneSlot<bool>> stop_req = st->stopRequest;
  std::shared_ptr<OneSlot<bool>> stopped = st->renewalStopped;
  log.Debug("vaultapp.Client.checkAuthRenew: Initiating Vault auth renewal loop.");
  if (!st->doRenew) {
    log.Debug(
        "vaultapp.Client.checkAuthRenew: Self-renewal for Vault auth not enabled; skipping "
        "renewal.");
    stopped->TrySend(true);
    co_return nullptr;
  }
  while (st->doRenew && st->loopGen == gen) {
    auto tick = st->time->NewTimer(ex, st->period);
    auto r = co_await (stop_req->Receive() || tick->async_wait(as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      log.Debug(
          "vaultapp.Client.checkAuthRenew: Vault auth self-renewal stopped; leaving renewal "
          "loop.");
      if (st->loopGen == gen) st->doRenew = false;
      break;
    }
    if (!st->doRenew || st->loopGen != gen) break;
    co_await RenewPassImpl(st);
  }
  log.Debug("vaultapp.Client.checkAuthRenew: Vault auth self-renewal loop ended.");
  stopped->TrySend(true);
  co_return nullptr;
}

// Asks the loop to stop and waits for it for at most `wait`.
asio::awaitable<void> stopCheckAuthRenew(StatePtr st, std::chrono::nanoseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  auto& log = st->Log();
  log.Debug("vaultapp.Client.stopCheckAuthRenew: waiting for Vault renewal to end; timeout: %s",
            Duration{wait});
  auto timer = st->time->NewTimer(ex, wait);
  st->stopRequest->TrySend(false);
  int count = 0;
  for (;;) {
    log.Debug("vaultapp.Client.stopCheckAuthRenew: Entering loop #%v.", count);
    auto tick = st->time->NewTimer(ex, kStopPoll);
    auto r = co_await (st->renewalStopped->Receive() ||
                       tick->async_wait(as_tuple(asio::use_awaitable)) ||
                       timer->async_wait(as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      log.Debug(
          "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewer has cleanly "
          "shutdown/stopped.");
      st->stopDone->TrySend(true);
      break;
    }
    if (r.index() == 1) {
      log.Debug(
          "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewal is still running; waiting "
          "another second.");
      ++count;
      continue;
    }
    log.Warning(
        "vaultapp.Client.stopCheckAuthRenew: The Vault self-renewal shutdown has reached timeout. "
        "Destructively tearing down. TOO BAD LOL MEMORY LEAKS");
    st->stopDone->TrySend(true);
    break;
  }
  log.Debug("vaultapp.Client.stopCheckAuthRenew: Exited loop at #%d.", count);
}

asio::awaitable<errs::Error> Revoke(StatePtr st) {
  auto& log = st->Log();
  log.Debug("vaultapp.Client.StopRenew: Checking the Vault token before revoking it.");
  std::shared_ptr<Handler> h = st->handler;
  if (!h || h->Token().empty()) {
    log.Debug("vaultapp.Client.StopRenew: Token blank; seems to have already been revoked.");
    co_return nullptr;
  }
  log.Debug("vaultapp.Client.StopRenew: Revoking Vault token.");
  if (errs::Error err = co_await h->RevokeSelf()) {
    log.Err(
        "vaultapp.Client.StopRenew: Received error when attempting to revoke self Vault token: %v",
        err);
    st->revokeResult->TrySend(false);
    co_return err;
  }
  log.Debug("vaultapp.Client.StopRenew: Vault token revoked.");
  h->ClearToken();
  st->tokenExpiry = 0;
  log.Debug("vaultapp.Client.StopRenew: Vault token removed.");
  co_return nullptr;
}

// A server status read during Setup: the flag `name` must be `want`, else the set-up fails
// with `bad`.
errs::Error CheckStatus(logging::Logger& log, const errs::Result<bool>& status, const char* name,
                        bool want, const errs::Error& bad) {
  if (status.err) {
    log.Err("vaultapp.Client.Setup: Received error when retrieving '%s' status from Vault: %v",
            name, status.err);
    return status.err;
  }
  if (status.value != want) {
    log.Err("vaultapp.Client.Setup: Received error when setting up Vault: %v", bad);
    return bad;
  }
  return nullptr;
}

}  // namespace

logging::Logger& Client::State::Log() {
  if (!log) log = std::make_shared<logging::NullLogger>();
  return *log;
}

void Client::State::MakeChans(base::Executor ex) {
  if (!stopRequest) stopRequest = std::make_shared<OneSlot<bool>>(ex);
  if (!renewalStopped) renewalStopped = std::make_shared<OneSlot<bool>>(ex);
  if (!stopDone) stopDone = std::make_shared<OneSlot<bool>>(ex);
  if (!revokeResult) revokeResult = std::make_shared<OneSlot<bool>>(ex);
}

Client::Client() : st_(std::make_shared<State>()) {}

void Client::AddLogger(const std::vector<logging::LoggerPtr>& loggers) {
  st_->log = logging::FirstLogger(loggers);
}

logging::LoggerPtr Client::Log() const {
  st_->Log();
  return st_->log;
}

std::shared_ptr<Handler> Client::handler() const { return st_->handler; }
std::shared_ptr<OneSlot<bool>> Client::RevokeResult() const { return st_->revokeResult; }
bool Client::isSetup() const { return st_->isSetup; }

void Client::SetTiming(std::shared_ptr<TimeSource> time, std::chrono::nanoseconds period) {
  st_->time = time ? std::move(time) : RealTimeSource();
  st_->period = period;
}

errs::Error Client::Cleanup() {
  State& st = *st_;
  errs::Error log_err = EnsureLogger(st);
  if (log_err) return log_err;
  auto& log = st.Log();
  log.Debug("vaultapp.Client.Cleanup: Cleaning up Vault.BaseURL: %v", BaseURL);
  if (!AppRole) AppRole.emplace();
  ApplyDefaults();
  if (!AppRole->RenewPeriod) AppRole->RenewPeriod = kDefaultRenewPeriod;
  if (!AppRole->Mount) AppRole->Mount = kDefaultAuthMount;
  BaseURL = NormaliseBaseUrl(BaseURL);
  log.Debug("vaultapp.Client.Cleanup: Vault.BaseURL cleaned up: %v", BaseURL);
  auto [url, err] = base::ParseUrl(BaseURL);
  if (!err && url.scheme != "http" && url.scheme != "https") {
    err = base::gofmt::Errorf("parse %#v: unsupported scheme %#v", BaseURL, url.scheme);
  }
  if (err) {
    log.Err(
        "vaultapp.Client.Cleanup: Received error when parsing vaultapp.Client.BaseURL to "
        "vaultapp.Client.realUrl: %v",
        err);
    return err;
  }
  st.realUrl = url;
  st.creds = *AppRole;
  log.Debug(
      "vaultapp.Client.Cleanup: Successful validation of "
      "vaultapp.Client.BaseURL/vaultapp.Client.realUrl.");
  return nullptr;
}

asio::awaitable<errs::Error> Client::Setup() {
  StatePtr st = st_;
  if (st->isSetup) co_return nullptr;
  if (st->setupRun) {
    auto run = st->setupRun;
    co_await run->done.Wait();
    co_return run->err;
  }
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<State::SetupRun>(ex);
  st->setupRun = run;
  errs::Error err;
  try {
    err = co_await SetupOnce();
  } catch (...) {
    err = base::ErrorFromException(std::current_exception());
  }
  run->err = err;
  if (st->setupRun == run) st->setupRun.reset();
  run->done.Set();
  co_return err;
}

asio::awaitable<errs::Error> Client::SetupOnce() {
  StatePtr st = st_;
  auto ex = co_await asio::this_coro::executor;
  if (errs::Error err = EnsureLogger(*st)) co_return err;
  auto& log = st->Log();
  log.Debug("vaultapp.Client.Setup: Initializing Vault handler.");
  if (errs::Error err = Cleanup()) {
    log.Err(
        "vaultapp.Client.Setup: Received error when performing cleanup on Vault data source: %v",
        err);
    co_return err;
  }
  std::shared_ptr<Handler> h;
  try {
    h = std::make_shared<Handler>(ex, st->realUrl.String());
  } catch (...) {
    errs::Error err = base::ErrorFromException(std::current_exception());
    log.Err("vaultapp.Client.Setup: Received error while setting up Vault handler: %v", err);
    co_return err;
  }
  log.Debug("vaultapp.Client.Setup: Vault client address set to '%v'", h->Address());
  h->SetTokenRecovery([wst = std::weak_ptr<State>(st), wh = std::weak_ptr<Handler>(h)](
                          std::string used) { return RecoverToken(wst, wh, std::move(used)); });
  if (errs::Error err = co_await Auth(st, h)) {
    log.Err(
        "vaultapp.Client.Setup: Received error while performing initial "
        "authentication/authorization to Vault: %v",
        err);
    co_return err;
  }
  errs::Result<bool> initialized = co_await h->InitStatus();
  if (errs::Error err = CheckStatus(log, initialized, "init", true, ErrNoInit)) co_return err;
  errs::Result<bool> sealed = co_await h->SealStatus();
  if (errs::Error err = CheckStatus(log, sealed, "seal", false, ErrSealed)) co_return err;
  st->handler = h;
  st->stopRequest = std::make_shared<OneSlot<bool>>(ex);
  st->renewalStopped = std::make_shared<OneSlot<bool>>(ex);
  st->stopDone = std::make_shared<OneSlot<bool>>(ex);
  st->revokeResult = std::make_shared<OneSlot<bool>>(ex);
  st->isSetup = true;
  log.Info("vaultapp.Client.Setup: Successfully set up Vault data source.");
  co_return nullptr;
}

asio::awaitable<errs::Error> Client::StartRenew() {
  StatePtr st = st_;
  if (errs::Error err = co_await Setup()) co_return err;
  st->doRenew = true;
  uint64_t gen = ++st->loopGen;
  st->Log().Info("vaultapp.Client.StartRenew: Started Vault automatic auth self-renewal.");
  errs::Error err = co_await checkAuthRenew(st, gen);
  if (!err) {
    st->Log().Info(
        "vaultapp.Client.StartRenew: (post-blocking) Stopped Vault automatic auth self-renewal.");
  }
  co_return err;
}

asio::awaitable<errs::Error> Client::StartRenewAsync() {
  StatePtr st = st_;
  if (errs::Error err = co_await Setup()) co_return err;
  auto ex = co_await asio::this_coro::executor;
  st->doRenew = true;
  uint64_t gen = ++st->loopGen;
  st->Log().Info(
      "vaultapp.Client.StartRenewAsync: Started Vault automatic auth self-renewal (non-blocking).");
  base::Spawn(ex, checkAuthRenew(st, gen), [st](errs::Error err) {
    if (err) {
      st->Log().Err("vaultapp.Client.StartRenewAsync: Vault auth self-renewal ended with error: %v",
                    err);
    }
  });
  st->Log().Info(
      "vaultapp.Client.StartRenewAsync: Started Vault automatic auth self-renewal in background. "
      "Call StopRenew to stop.");
  co_return nullptr;
}

asio::awaitable<errs::Error> Client::StopRenew() {
  StatePtr st = st_;
  auto ex = co_await asio::this_coro::executor;
  auto& log = st->Log();
  st->MakeChans(ex);
  std::chrono::nanoseconds wait = st->period + kStopPoll;
  log.Debug(
      "vaultapp.Client.StopRenew: Waiting for up to %s for Vault self-renewal to stop cleanly (if "
      "running)...",
      Duration{wait});
  st->doRenew = false;
  co_await stopCheckAuthRenew(st, wait);
  st->stopDone->TryReceive();
  log.Info("vaultapp.Client.StopRenew: Vault self-renewal is now stopped.");
  if (errs::Error err = co_await Revoke(st)) co_return err;
  log.Info("vaultapp.Client.StopRenew: Vault datasource now inactive.");
  st->isSetup = false;
  st->revokeResult->TrySend(true);
  co_return nullptr;
}

asio::awaitable<std::vector<std::string>> Client::Health() {
  StatePtr st = st_;
  std::vector<std::string> problems;
  std::shared_ptr<Handler> h = st->handler;
  if (!h || !st->isSetup) {
    problems.emplace_back("vault: not logged in");
    co_return problems;
  }
  const int64_t expiry = st->tokenExpiry.load(std::memory_order_relaxed);
  if (h->Token().empty()) {
    problems.emplace_back("vault: no token");
  } else if (expiry > 0 && expiry <= metrics::UnixNow()) {
    problems.emplace_back("vault: the token has expired");
  }
  errs::Result<bool> sealed = co_await h->SealStatus();
  if (sealed.err) {
    problems.push_back("vault: unreachable: " + sealed.err.Message());
  } else if (sealed.value) {
    problems.emplace_back("vault: sealed");
  }
  co_return problems;
}

void Client::CloseChans() {
  State& st = *st_;
  for (auto* q : {&st.stopRequest, &st.renewalStopped, &st.stopDone, &st.revokeResult}) {
    if (*q) (*q)->Close();
  }
  st.isSetup = false;
  st.handler.reset();
}

asio::awaitable<void> Client::RenewPass() { return RenewPassImpl(st_); }

}  // namespace pillarwell::vaultapp
