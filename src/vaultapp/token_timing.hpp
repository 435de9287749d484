// Token timing: when the current token expires, how long it was created for, and from when
// on it is due for renewal.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "vaultapp/go_time.hpp"
#include "vaultapp/secret.hpp"

namespace pillarwell::vaultapp {

struct TokenTiming {
  // Absent: the zero instant (unknown), which makes the token due at once.
  std::optional<TimePoint> expires;
  std::chrono::nanoseconds ttl{0};
  std::optional<TimePoint> renewAfter;
};

// Reads "expire_time" (RFC 3339 text) and "creation_ttl" (seconds) from a token lookup and
// computes renewAfter = expires - trunc(ttl seconds * ratio) seconds. Errors:
// ErrInvalidExpiry (no reply, no or null "expire_time", or one that is not one line of
// text), ErrInvalidTtl (no "creation_ttl"), or the parse error of either value. On an error
// the timing holds zero values.
errs::Result<TokenTiming> getExpires(const std::optional<Secret>& lookup, double ratio);

// True when `now` is strictly after renewAfter; always true for the zero renewAfter.
bool RenewDue(const TokenTiming& t, TimePoint now);

// The renewal increment: the creation lifetime in whole seconds, fraction cut off.
int64_t RenewIncrement(const TokenTiming& t);

}  // namespace pillarwell::vaultapp
