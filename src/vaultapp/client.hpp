// Client: the Vault application client (its configured settings).
#pragma once

#include <optional>
#include <string>

#include "vaultapp/app_role_creds.hpp"

namespace pillarwell::vaultapp {

// Vault server used when none is configured: Vault's own default address.
inline constexpr char kDefaultBaseURL[] = "https://127.0.0.1:8200/";
// Mount point of the AppRole auth method when none is configured.
inline constexpr char kDefaultAuthMount[] = "approle";
// Renewal ratio when none is configured.
inline constexpr double kDefaultRenewPeriod = 0.25;

struct Client {
  // Vault server URL; an empty one gets kDefaultBaseURL in the clean-up.
  std::string BaseURL;
  std::optional<AppRoleCreds> AppRole;

  // Fills the defaults of the settings that have one (the first step of the clean-up):
  // an empty BaseURL, an absent auth mount and an absent renewal ratio.
  void ApplyDefaults() {
    if (BaseURL.empty()) BaseURL = kDefaultBaseURL;
    if (AppRole) {
      if (!AppRole->Mount) AppRole->Mount = kDefaultAuthMount;
      if (!AppRole->RenewPeriod) AppRole->RenewPeriod = kDefaultRenewPeriod;
    }
  }
};

}  // namespace pillarwell::vaultapp
