#include "vaultapp/go_time.hpp"

#include <cstdio>
#include <cstdlib>

namespace pillarwell::vaultapp {
namespace {

using namespace std::chrono;

errs::Error ParseError(std::string_view text, std::string_view why) {
  return base::gofmt::Errorf("parsing time %#v: %s", std::string(text), std::string(why));
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Fraction digits of `ns`, without trailing zeros ("" for none).
std::string Fraction(int64_t ns) {
  if (ns == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(ns));
  std::string f(buf);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

struct Parts {
  int y, mo, d, h, mi, s;
  int64_t ns;
};

Parts Split(TimePoint t) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  auto rest = t - days;
  auto secs = floor<seconds>(rest);
  hh_mm_ss<seconds> hms(secs);
  return Parts{static_cast<int>(ymd.year()),
               static_cast<int>(unsigned(ymd.month())),
               static_cast<int>(unsigned(ymd.day())),
               static_cast<int>(hms.hours().count()),
               static_cast<int>(hms.minutes().count()),
               static_cast<int>(hms.seconds().count()),
               (rest - secs).count()};
}

}  // namespace

errs::Result<TimePoint> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, &d) || s.size() < 11 ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s.size() < 14 || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s.size() < 17 || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return {TimePoint{}, ParseError(s, "not an RFC 3339 timestamp")};
  }
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return {TimePoint{}, ParseError(s, "empty fraction")};
  }
  if (pos >= s.size()) return {TimePoint{}, ParseError(s, "missing time zone")};
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return {TimePoint{}, ParseError(s, "bad time zone offset")};
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return {TimePoint{}, ParseError(s, "bad time zone")};
  }
  if (pos != s.size()) return {TimePoint{}, ParseError(s, "extra text after the time zone")};
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return {TimePoint{}, ParseError(s, "a field is out of range")};
  }
  // Nanoseconds since 1970 fit in 64 bits for the years 1678 to 2261.
  if (y < 1678 || y > 2261) return {TimePoint{}, ParseError(s, "year out of range")};
  TimePoint t =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(ns) - minutes(offset_min);
  return {t, nullptr};
}

std::string FormatRfc3339Nano(TimePoint t) {
  Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.y, p.mo, p.d, p.h, p.mi, p.s);
  return std::string(buf) + Fraction(p.ns) + "Z";
}

std::string FormatTime(TimePoint t) {
  Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.y, p.mo, p.d, p.h, p.mi, p.s);
  return std::string(buf) + Fraction(p.ns) + " +0000 UTC";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String: sub-second values in ns/µs/ms with a fraction, longer ones
  // as [h][m]s with a fractional second.
  int64_t v = d.count();
  bool neg = v < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  auto frac = [](uint64_t value, int prec) {
    // value with `prec` decimal places, trailing zeros (and a bare point) dropped.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    std::string out = std::to_string(value / pow);
    uint64_t rest = value % pow;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      digits.insert(0, prec - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t total_min = u / 60'000'000'000ULL;
    out = frac(secs_ns, 9) + "s";
    if (total_min > 0) {
      out = std::to_string(total_min % 60) + "m" + out;
      if (total_min >= 60) out = std::to_string(total_min / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

base::gofmt::Arg GoArg(const Duration& d) {
  return base::gofmt::Arg::Custom(FormatDuration(d.d), std::to_string(d.d.count()),
                                  "time.Duration");
}

base::gofmt::Arg GoArg(const Instant& t) {
  std::string plain = t.zero ? "0001-01-01 00:00:00 +0000 UTC" : FormatTime(t.t);
  return base::gofmt::Arg::Custom(plain, plain, "time.Time");
}

}  // namespace pillarwell::vaultapp
