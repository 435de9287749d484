/*
 * Reads and writes license dates by fixed character positions and without any locale or time zone
 * lookup. Text goes through the two Parse functions or ParseFormatted, which share the digit and
 * calendar checks and build the time point only from fields that passed. The JSON side starts at
 * UnmarshalJSON, which turns bytes into a JSON value and hands it to FromJson; that picks one
 * member and passes its text to the matching parser. Writing runs the other way, from the time
 * point through String and Formatted into a two-member object. Errors are returned as values, and
 * a failed read leaves the target as it was.
 */
#include "datasources/licenses/license_date.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace pillarwell::datasources::licenses {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

errs::Error ParseError(std::string_view text, std::string_view layout, std::string_view why) {
  return errs::Error::New("parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) +
                          "\": " + std::string(why));
}

// Reads exactly `n` digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  // The bound is checked before any character is read, so callers may pass a position past the
  // end. `*out` is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    // Signs and spaces are refused as well, so "+5" or " 5" never counts as a two-digit field.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The layouts are never interpreted: they supply the expected length and the wording of error
// messages. The last two are both 19 characters long, so only the separator at index 16 (':' or '
// ') tells those forms apart.
constexpr std::string_view kDateLayout = "2006-01-02";
constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";
constexpr std::string_view kFormattedLayout = "2006-01-02 03:04 PM";

// Parses "YYYY-MM-DD" at the start of `s`.
errs::Error ParseDatePart(std::string_view s, std::string_view whole, std::string_view layout,
                          std::chrono::sys_days* out) {
  int y, m, d;
  // The size tests stand before each index, because a short `s` must fail here and not be read
  // past its end. Text after the tenth character is ignored; callers check the total length.
  if (!Digits(s, 0, 4, &y) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, &m) || s.size() < 8 ||
      s[7] != '-' || !Digits(s, 8, 2, &d)) {
    return ParseError(whole, layout, "not in this layout");
  }
  // Tested apart from the day so that "2024-13-01" is reported as a bad month; ok() below would
  // only say that the date as a whole is invalid.
  if (m < 1 || m > 12) return ParseError(whole, layout, "month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                  std::chrono::day(unsigned(d))};
  // Catches days that the month does not have, leap years included: "2023-02-29" fails,
  // "2024-02-29" passes.
  if (!ymd.ok()) return ParseError(whole, layout, "day out of range");
  *out = std::chrono::sys_days(ymd);
  return nullptr;
}

std::string DateText(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// The string member `key` of an object, or nullptr.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // JSON null counts as absent, so callers move on to their next key. The type is not checked
  // here; callers test is_string() themselves.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

errs::Error NotAString(const char* key) {
  return errs::Error::New(std::string("license time member \"") + key + "\" is not a string");
}

void WritePair(base::gojson::Writer& w, const std::string& datetime, const std::string& fmt) {
  w.BeginObject().Key("datetime").String(datetime).Key("formatted").String(fmt).EndObject();
}

}  // namespace

// ---- LicenseDate ---------------------------------------------------------------------------

std::string LicenseDate::String() const { return DateText(Time); }

errs::Result<LicenseDate> LicenseDate::Parse(std::string_view text) {
  LicenseDate d;
  // ParseDatePart looks only at the start of the text, so without this test "2024-03-09xyz" would
  // be accepted.
  if (text.size() != kDateLayout.size()) {
    return {d, ParseError(text, kDateLayout, "not in this layout")};
  }
  if (auto err = ParseDatePart(text, text, kDateLayout, &d.Time)) return {LicenseDate(), err};
  return {d, nullptr};
}

errs::Error LicenseDate::FromJson(const nlohmann::json& j) {
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (!j.is_object()) {
    // Numbers, booleans, arrays and a null passed in directly end here; UnmarshalJSON filters null
    // out before it calls this method.
    return errs::ErrInvalidLicenseTime;
  } else {
    const nlohmann::json* v = nullptr;
    const char* key = nullptr;
    // The first key present decides. If its value is not a string or does not parse, that error is
    // returned and later keys are not tried.
    for (const char* k : {"datetime", "date", "formatted"}) {
      if ((v = Member(j, k)) != nullptr) {
        key = k;
        break;
      }
    }
    if (v == nullptr) return errs::ErrInvalidLicenseTime;
    if (!v->is_string()) return NotAString(key);
    text = v->get<std::string>();
    // A date sent with its time of day is the date at midnight.
    if (std::string_view(key) == "datetime" && text.size() == kDateTimeLayout.size()) {
      // The time of day is dropped but must still be valid: "2024-03-09 25:00:00" fails. A
      // "datetime" of another length goes to the plain date parser below, which is how the output
      // of WriteJson is read back.
      auto [dt, err] = LicenseDateTime::Parse(text);
      if (err) return err;
      Time = std::chrono::floor<days>(dt.Time);
      return nullptr;
    }
  }
  auto [d, err] = Parse(text);
  if (err) return err;
  *this = d;
  return nullptr;
}

errs::Error LicenseDate::UnmarshalJSON(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  auto [j, err] = base::ParseJson(bytes);
  if (err) return err;
  // A JSON null keeps the current value and is no error, the same as empty input.
  if (j.is_null()) return nullptr;
  return FromJson(j);
}

std::string LicenseDate::MarshalJSON() const {
  base::gojson::Writer w;
  WriteJson(w);
  return w.Take();
}

void LicenseDate::WriteJson(base::gojson::Writer& w) const { WritePair(w, String(), String()); }

// ---- LicenseDateTime -----------------------------------------------------------------------

std::string LicenseDateTime::String() const {
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: one
  // second before the epoch gives 1969-12-31 23:59:59.
  auto day = std::chrono::floor<days>(Time);
  std::chrono::hh_mm_ss<seconds> tod(Time - day);
  char buf[16];
  std::snprintf(buf, sizeof(buf), " %02d:%02d:%02d", static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return DateText(day) + buf;
}

std::string LicenseDateTime::Formatted() const {
  auto day = std::chrono::floor<days>(Time);
  std::chrono::hh_mm_ss<seconds> tod(Time - day);
  int h = static_cast<int>(tod.hours().count());
  // Hours 0 and 12 both show as 12, and 14 shows as 02. Seconds are left out, so reading this text
  // back gives the start of the minute.
  int h12 = h % 12 == 0 ? 12 : h % 12;
  char buf[16];
  std::snprintf(buf, sizeof(buf), " %02d:%02d %s", h12, static_cast<int>(tod.minutes().count()),
                h < 12 ? "AM" : "PM");
  return DateText(day) + buf;
}

errs::Result<LicenseDateTime> LicenseDateTime::Parse(std::string_view text) {
  LicenseDateTime dt;
  int hh, mm, ss;
  std::chrono::sys_days day;
  // The length test comes first and makes the fixed indices below valid. Every field must have two
  // digits, so "9:05:00" is not accepted.
  if (text.size() != kDateTimeLayout.size() || text[10] != ' ' || !Digits(text, 11, 2, &hh) ||
      text[13] != ':' || !Digits(text, 14, 2, &mm) || text[16] != ':' ||
      !Digits(text, 17, 2, &ss)) {
    return {dt, ParseError(text, kDateTimeLayout, "not in this layout")};
  }
  if (auto err = ParseDatePart(text, text, kDateTimeLayout, &day)) return {dt, err};
  if (hh > 23) return {dt, ParseError(text, kDateTimeLayout, "hour out of range")};
  if (mm > 59) return {dt, ParseError(text, kDateTimeLayout, "minute out of range")};
  // A leap second written as 60 is refused too.
  if (ss > 59) return {dt, ParseError(text, kDateTimeLayout, "second out of range")};
  dt.Time = day + hours(hh) + minutes(mm) + seconds(ss);
  return {dt, nullptr};
}

errs::Result<LicenseDateTime> LicenseDateTime::ParseFormatted(std::string_view text) {
  LicenseDateTime dt;
  int hh, mm;
  std::chrono::sys_days day;
  if (text.size() != kFormattedLayout.size() || text[10] != ' ' || !Digits(text, 11, 2, &hh) ||
      text[13] != ':' || !Digits(text, 14, 2, &mm) || text[16] != ' ') {
    return {dt, ParseError(text, kFormattedLayout, "not in this layout")};
  }
  std::string_view ampm = text.substr(17);
  // Only upper case is accepted, as Formatted writes it.
  if (ampm != "AM" && ampm != "PM") {
    return {dt, ParseError(text, kFormattedLayout, "not in this layout")};
  }
  if (auto err = ParseDatePart(text, text, kFormattedLayout, &day)) return {dt, err};
  if (hh < 1 || hh > 12) return {dt, ParseError(text, kFormattedLayout, "hour out of range")};
  if (mm > 59) return {dt, ParseError(text, kFormattedLayout, "minute out of range")};
  // 12 wraps to 0 before the half-day is added: 12 AM gives 0, 12 PM gives 12 and 2 PM gives 14.
  int h24 = hh % 12 + (ampm == "PM" ? 12 : 0);
  dt.Time = day + hours(h24) + minutes(mm);
  return {dt, nullptr};
}

errs::Error LicenseDateTime::FromJson(const nlohmann::json& j) {
  if (j.is_string()) {
    auto [dt, err] = Parse(j.get<std::string>());
    if (err) return err;
    *this = dt;
    return nullptr;
  }
  if (!j.is_object()) return errs::ErrInvalidLicenseTime;
  // As for a plain date, the first member present is final. Each one has its own text form here,
  // so each branch calls a different parser.
  if (const auto* v = Member(j, "datetime")) {
    if (!v->is_string()) return NotAString("datetime");
    auto [dt, err] = Parse(v->get<std::string>());
    if (err) return err;
    *this = dt;
    return nullptr;
  }
  if (const auto* v = Member(j, "date")) {
    if (!v->is_string()) return NotAString("date");
    auto [d, err] = LicenseDate::Parse(v->get<std::string>());
    if (err) return err;
    // A date alone becomes midnight of that day; days convert to seconds without loss.
    Time = d.Time;
    return nullptr;
  }
  if (const auto* v = Member(j, "formatted")) {
    if (!v->is_string()) return NotAString("formatted");
    auto [dt, err] = ParseFormatted(v->get<std::string>());
    if (err) return err;
    *this = dt;
    return nullptr;
  }
  return errs::ErrInvalidLicenseTime;
}

errs::Error LicenseDateTime::UnmarshalJSON(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  auto [j, err] = base::ParseJson(bytes);
  if (err) return err;
  if (j.is_null()) return nullptr;
  return FromJson(j);
}

std::string LicenseDateTime::MarshalJSON() const {
  base::gojson::Writer w;
  WriteJson(w);
  return w.Take();
}

void LicenseDateTime::WriteJson(base::gojson::Writer& w) const {
  WritePair(w, String(), Formatted());
}

}  // namespace pillarwell::datasources::licenses
