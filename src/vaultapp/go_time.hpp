// Time values as the Vault client reads and logs them: RFC 3339 timestamps (Vault's
// "expire_time"), and the texts Go-style logs use for instants and durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/gofmt.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::vaultapp {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Parses an RFC 3339 timestamp: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length
// (digits past the ninth are dropped), and "Z" or a numeric offset "+HH:MM"/"-HH:MM".
errs::Result<TimePoint> ParseRfc3339(std::string_view text);

// "2006-01-02T15:04:05.999999999Z" in UTC, trailing zeros of the fraction dropped.
std::string FormatRfc3339Nano(TimePoint t);

// The plain form of an instant: "2006-01-02 15:04:05.999999999 +0000 UTC" (always UTC).
std::string FormatTime(TimePoint t);

// The plain form of a duration: "1h0m0s", "15s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Wrappers that make instants and durations printable with %v/%s.
struct Duration {
  std::chrono::nanoseconds d{0};
};
struct Instant {
  TimePoint t{};
  bool zero = false;  // the zero instant ("0001-01-01 00:00:00 +0000 UTC")
};
base::gofmt::Arg GoArg(const Duration& d);
base::gofmt::Arg GoArg(const Instant& t);

}  // namespace pillarwell::vaultapp
