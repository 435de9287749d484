// Secret: one reply of Vault's HTTP API in its usual envelope
// ({request_id, lease_id, renewable, lease_duration, data, wrap_info, warnings, auth}).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::vaultapp {

// The "auth" block of a login reply. Holds the token: never log it.
struct SecretAuth {
  std::string ClientToken;
  std::string Accessor;
  std::vector<std::string> Policies;
  int64_t LeaseDuration = 0;
  bool Renewable = false;
};

struct Secret {
  std::string RequestID;
  std::string LeaseID;
  int64_t LeaseDuration = 0;
  bool Renewable = false;
  // The "data" object; null when the reply had none.
  nlohmann::json Data;
  std::vector<std::string> Warnings;
  std::optional<SecretAuth> Auth;

  // A data key, or nullptr when absent (or when there is no data).
  const nlohmann::json* Get(std::string_view key) const;
};

// Parses a reply body. An empty body is no reply (nullopt, success). A body that is not a
// JSON object, or whose envelope keys have the wrong kinds, is an error.
errs::Result<std::optional<Secret>> ParseSecret(std::string_view body);

// The token's "renewable" flag from a lookup reply: the auth block's flag when it is set,
// else the data key "renewable" (a boolean or a boolean text); false when absent.
errs::Result<bool> TokenIsRenewable(const std::optional<Secret>& s);

}  // namespace pillarwell::vaultapp
