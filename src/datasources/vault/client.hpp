// Client: the Vault data source — the configured settings of the minion secrets (mount,
// realm derivation, role and shared secrets) on top of the Vault application client, which
// it embeds: every operation of vaultapp::Client is also an operation of this one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "datasources/vault/shared_secrets.hpp"
#include "pwgen/pw_spec.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "vaultapp/client.hpp"
#include "vaultapp/kv_v2.hpp"

namespace pillarwell::datasources::vault {

struct Client : vaultapp::Client {
  // Mount point of the KV version 2 engine holding the minion secrets.
  std::string MountPoint;
  std::string DomainSuffix;
  std::string FallbackRealm;
  pwgen::PwSpec PwSpecRaw;
  vault::SharedSecrets SharedSecrets;
  // Password of every PFX bundle; absent means the built-in one.
  std::optional<std::string> PfxPassword;

  // Run-time state (not read from the configuration file).
  // The parsed role secrets: role -> secret key -> password options. Read-only after
  // Cleanup.
  pwgen::RoleSpecs pwspec;
  // The KV engine at MountPoint; set by Setup.
  std::optional<vaultapp::KvV2> engine;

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

 private:
  // The raw role secrets in a source-like form for the debug log.
  std::string FormatRaw() const;
};

}  // namespace pillarwell::datasources::vault
