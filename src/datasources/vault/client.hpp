// Client: the Vault data source (its configured settings), built on the Vault application
// client.
#pragma once

#include <optional>
#include <string>

#include "datasources/vault/shared_secrets.hpp"
#include "pwgen/pw_spec.hpp"
#include "vaultapp/client.hpp"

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
};

}  // namespace pillarwell::datasources::vault
