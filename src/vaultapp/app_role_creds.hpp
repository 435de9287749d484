// AppRoleCreds: the AppRole login data of the Vault client.
#pragma once

#include <optional>
#include <string>

namespace pillarwell::vaultapp {

struct AppRoleCreds {
  // Mount point of the AppRole auth method; absent becomes "approle".
  std::optional<std::string> Mount;
  std::string RoleID;
  // Never logged.
  std::string SecretID;
  // Share of the token's creation lifetime left when it is renewed; absent becomes 0.25.
  std::optional<double> RenewPeriod;
};

}  // namespace pillarwell::vaultapp
