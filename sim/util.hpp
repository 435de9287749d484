// Small helpers shared by the simulators: JSON alias, clock formatting, random values.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pillarwell::sim {

// Objects keep their insertion order, so replies list fields the way the real services do.
using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// "2006-01-02T15:04:05.000000Z" (always six fractional digits, UTC).
std::string Rfc3339Micro(Clock::time_point t);
// Go's RFC3339Nano: nanoseconds with trailing zeros dropped; "Z" for offset 0, else
// "+hh:mm"/"-hh:mm" with the clock shifted to that offset.
std::string Rfc3339Nano(Clock::time_point t, int offset_minutes = 0);
// Parses "+02:00", "-0530", "Z" or "" into minutes. False when malformed.
bool ParseUtcOffset(std::string_view s, int* minutes);
int64_t UnixSeconds(Clock::time_point t);

std::string RandomBytes(size_t n);
std::string RandomHex(size_t bytes);
std::string RandomAlnum(size_t n);
// Random version-4 UUID, lower case.
std::string Uuid4();

// Parses a Vault duration: a number of seconds (JSON number or text) or Go duration text
// such as "72h", "1h30m", "90s", "-1h". False when malformed.
bool ParseDuration(const Json& v, int64_t* seconds);
bool ParseDurationText(std::string_view s, int64_t* seconds);

std::vector<std::string> SplitString(std::string_view s, char sep);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace pillarwell::sim
