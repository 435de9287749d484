// Client: the Vault data source — the configured settings of the minion secrets (mount,
// realm derivation, role and shared secrets) on top of the Vault application client, which
// it embeds: every operation of vaultapp::Client is also an operation of this one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/http/answer_window.hpp"
#include "base/single_flight.hpp"
#include "datasources/vault/minion.hpp"
#include "datasources/vault/pfx.hpp"
#include "datasources/vault/shared_secrets.hpp"
#include "errs/result.hpp"
#include "metrics/metrics.hpp"
#include "pwgen/pw_spec.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "vaultapp/client.hpp"
#include "vaultapp/kv_v2.hpp"

namespace pillarwell::datasources::vault {

// Realm -> PKI role names of that realm's engine.
using PkiRealmRoles = std::map<std::string, std::vector<std::string>>;

// Makes an RSA key of the given size (production: OpenSSL, 4096 bits, on the worker pool).
using KeyGenerator = std::function<errs::Result<base::crypto::PKeyPtr>(int bits)>;

// True for a Vault read many minions share, whose answer may be served from the
// shared-object window: the realm listing of KV mount `mount`, its cluster secrets
// (data/services/) and their listing, everything below common/ (tenant-group and tenant secrets, their folders
// and cluster overrides), a PKI engine's CA chain and a realm's monitoring key
// (shared_services/data/monitoring/<realm>). `path` has no leading "/".
bool IsSharedVaultRead(std::string_view mount, std::string_view method, std::string_view path);

struct Client : vaultapp::Client, std::enable_shared_from_this<Client> {
  // Mount point of the KV version 2 engine holding the minion secrets.
  std::string MountPoint;
  std::string DomainSuffix;
  std::string FallbackRealm;
  pwgen::PwSpec PwSpecRaw;
  vault::SharedSecrets SharedSecrets;
  // Password of every PFX bundle; absent means the built-in one.
  std::optional<std::string> PfxPassword;
  // Threads that make RSA keys (absent or 0: one per core); read at the first key.
  std::optional<uint64_t> KeyThreads;
  // RSA keys made ahead of time and kept in memory (absent: 4; 0: none).
  std::optional<uint64_t> SpareKeys;

  // Run-time state (not read from the configuration file).
  // The parsed role secrets: role -> secret key -> password options. Read-only after
  // Cleanup.
  pwgen::RoleSpecs pwspec;
  // The KV engine at MountPoint; set by Setup.
  std::optional<vaultapp::KvV2> engine;
  // Answers shared by every request for a short time (null: none); set by the data
  // sources before Setup.
  std::shared_ptr<base::http::AnswerWindow> sharedObjects;

  // The configuration check's clean-up: sets the embedded client up (defaults, URL, login,
  // server checks), then parses the role secrets.
  base::ErrTask Cleanup();
  // Sets the embedded client up (nothing when it already is) and makes the KV handle.
  // Safe to call on every request.
  base::ErrTask Setup();
  // Runs the token renewal until it is stopped.
  base::ErrTask Start() { return StartRenew(); }
  // Stops the token renewal (the token is then revoked).
  base::ErrTask Stop() { return StopRenew(); }

  // ---- realms and minions ----

  // The realms: the folders directly below minion/ of MountPoint.
  base::Task<errs::Result<std::vector<std::string>>> GetRealms();
  // The realm of a minion ID: the labels after the first, once DomainSuffix is cut off,
  // when Vault has that realm; otherwise FallbackRealm (found = false).
  base::Task<vaultapp::RealmResult> GetRealmFromFqdn(std::string id);
  // The minion's record (Loader::GetMinion), logging a failure. Concurrent calls for one ID
  // share one lookup; each caller gets its own copy of the record.
  base::Task<errs::Result<MinionPtr>> GetMinion(std::string id);
  // The minion's secret loaded but not filled (no filler runs, nothing is written), without
  // GetMinion's error log for a minion that has no secret yet (ErrNoVault): for callers that
  // first confirm the minion elsewhere, then fill it (Loader::SanityCheck) or create it.
  base::Task<errs::Result<MinionPtr>> GetExistingMinion(std::string id);
  // Like GetMinion, creating the secret when the minion has none (shared the same way).
  base::Task<errs::Result<MinionPtr>> GetCreateMinion(std::string id);
  // Like GetExistingMinion, creating the secret when the minion has none: the record is
  // loaded, not filled (the caller runs Loader::SanityCheck).
  base::Task<errs::Result<MinionPtr>> CreateMinion(std::string id);
  // Records of every minion (of every realm) whose ID the glob / the regular expression
  // matches.
  base::Task<errs::Result<std::vector<MinionPtr>>> GetMinionsGlob(std::string pattern);
  base::Task<errs::Result<std::vector<MinionPtr>>> GetMinionsRegex(std::string pattern);
  // PKI role names per realm (all realms when none are given). A realm whose roles cannot be
  // listed keeps an empty list (a warning, not an error).
  base::Task<errs::Result<PkiRealmRoles>> GetPkiRealmRoles(
      std::optional<std::vector<std::string>> realms);

  base::Task<errs::Result<std::vector<std::string>>> getMinionsInRealm(std::string realm);
  base::Task<errs::Result<std::vector<std::string>>> getMinionList();

  // The password of every PFX bundle: PfxPassword, or kDefaultPfxPassword.
  std::string PfxPasswordOrDefault() const {
    return PfxPassword ? *PfxPassword : std::string(kDefaultPfxPassword);
  }
  // Makes a new RSA key on the worker pool (KeyGen when set, else OpenSSL).
  base::Task<errs::Result<base::crypto::PKeyPtr>> NewKey(int bits);

  // Injected key generation (tests share pre-made keys); empty means OpenSSL.
  KeyGenerator KeyGen;

 private:
  // One lookup in flight per minion ID, shared by concurrent callers.
  using MinionFlights = base::SingleFlight<std::string, errs::Result<MinionPtr>>;
  // `fill`: the record is filled (Loader::SanityCheck), else only loaded. Filled and loaded
  // lookups are shared separately. Each lookup runs a Loader of its own.
  base::Task<errs::Result<MinionPtr>> Coalesced(std::string id, bool create, bool fill = true);
  base::Task<errs::Result<std::vector<MinionPtr>>> MinionsMatching(std::string pattern, bool regex);
  // A waiter's own copy of the record as it was when the lookup ended.
  static errs::Result<MinionPtr> CopyRecord(const errs::Result<MinionPtr>& r);
  std::shared_ptr<MinionFlights> flights_ = [] {
    auto f = std::make_shared<MinionFlights>(&CopyRecord);
    f->OnShared([] { metrics::CountShared(metrics::Shared::Minion); });
    return f;
  }();

  // The raw role secrets in a source-like form for the debug log.
  std::string FormatRaw() const;
};

}  // namespace pillarwell::datasources::vault
