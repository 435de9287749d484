// The run-time state of a Client, shared by the record, its renewal loop and its stop
// waiter. Internal to the vaultapp library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/url.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "vaultapp/client.hpp"

namespace pillarwell::vaultapp {

struct Client::State {
  logging::LoggerPtr log;
  // The Vault HTTP client ("handler"); replaced by every successful Setup.
  std::shared_ptr<Handler> handler;
  base::Url realUrl;
  // The login data as cleaned up, used by every later login.
  AppRoleCreds creds;

  std::atomic<bool> isSetup{false};
  std::atomic<bool> doRenew{false};
  // Bumped by every start of the renewal loop, so that a loop abandoned by a timed-out stop
  // ends instead of running beside a newer one.
  std::atomic<uint64_t> loopGen{0};

  // Asks the renewal loop to stop.
  std::shared_ptr<OneSlot<bool>> stopRequest;
  // The renewal loop reports that it has ended.
  std::shared_ptr<OneSlot<bool>> renewalStopped;
  // The stop (loop ended, token revoked) is complete.
  std::shared_ptr<OneSlot<bool>> stopDone;
  // Whether the revocation at stop succeeded.
  std::shared_ptr<OneSlot<bool>> revokeResult;

  std::shared_ptr<TimeSource> time = RealTimeSource();
  std::chrono::nanoseconds period = renewalLoop;

  // The Setup in progress, shared by concurrent callers.
  struct SetupRun {
    explicit SetupRun(base::Executor ex) : done(ex) {}
    base::Event done;
    errs::Error err;
  };
  std::shared_ptr<SetupRun> setupRun;

  // The token recovery in progress (a request was denied and the token is checked, and
  // replaced when it is gone), shared by every caller denied meanwhile.
  struct RecoveryRun {
    explicit RecoveryRun(base::Executor ex) : done(ex) {}
    base::Event done;
    bool renewed = false;
  };
  std::shared_ptr<RecoveryRun> recoveryRun;
  // When the last login of a recovery started (the time source's clock): at most one a
  // second.
  std::optional<TimePoint> lastRecoveryLogin;
  // When the current token expires (Unix seconds; 0: unknown or never), from the login,
  // the renewals and the lookups. Also the process's pillarwell_vault_token_ttl_seconds.
  std::atomic<int64_t> tokenExpiry{0};
  void NoteLease(int64_t lease_seconds) {
    const int64_t t = lease_seconds > 0 ? std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                                  .count() +
                                              lease_seconds
                                        : 0;
    tokenExpiry.store(t, std::memory_order_relaxed);
    metrics::Get().vault_token_expiry.Set(t);
  }
  template <class TP>
  void NoteExpiry(TP tp) {
    const int64_t t =
        std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
    tokenExpiry.store(t, std::memory_order_relaxed);
    metrics::Get().vault_token_expiry.Set(t);
  }

  double RenewRatio() const { return creds.RenewPeriod.value_or(kDefaultRenewPeriod); }
  logging::Logger& Log();
  void MakeChans(base::Executor ex);
};

}  // namespace pillarwell::vaultapp
