// LicenseDate and LicenseDateTime: the dates of the license service, with their text and
// JSON forms.
//
// Text forms: "2024-03-09" and "2024-03-09 14:05:00" (24-hour clock).
// JSON written: {"datetime": <text>, "formatted": <text>} for a date, and for a date and
// time {"datetime": "2024-03-09 14:05:00", "formatted": "2024-03-09 02:05 PM"}.
// JSON read: an object of strings. The service sends a date as {"date", "formatted"} and a
// date and time as {"datetime", "formatted"}; "formatted" follows each server's display
// settings ("Sat Apr 26, 2025" on some), so "datetime" and "date" are read first, and
// "formatted" only when both are absent (in the text form for a date, in the 12-hour form
// for a date and time). An object with none of them fails with ErrInvalidLicenseTime. A
// bare string is read in the text form.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/gojson.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::licenses {

// A calendar date (midnight UTC).
struct LicenseDate {
  std::chrono::sys_days Time{};

  std::string String() const;
  static errs::Result<LicenseDate> Parse(std::string_view text);

  // Reads the JSON form from bytes; empty input leaves the value unchanged.
  errs::Error UnmarshalJSON(std::string_view bytes);
  errs::Error FromJson(const nlohmann::json& j);
  std::string MarshalJSON() const;
  void WriteJson(base::gojson::Writer& w) const;

  friend bool operator==(const LicenseDate&, const LicenseDate&) = default;
};

// A date and a time of day (as sent, treated as UTC).
struct LicenseDateTime {
  std::chrono::sys_seconds Time{};

  std::string String() const;
  // "2024-03-09 02:05 PM".
  std::string Formatted() const;
  static errs::Result<LicenseDateTime> Parse(std::string_view text);
  static errs::Result<LicenseDateTime> ParseFormatted(std::string_view text);

  errs::Error UnmarshalJSON(std::string_view bytes);
  errs::Error FromJson(const nlohmann::json& j);
  std::string MarshalJSON() const;
  void WriteJson(base::gojson::Writer& w) const;

  friend bool operator==(const LicenseDateTime&, const LicenseDateTime&) = default;
};

}  // namespace pillarwell::datasources::licenses
