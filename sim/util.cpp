#include "util.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pillarwell::sim {
namespace {

std::string FormatClock(Clock::time_point t, int offset_minutes, int64_t* frac_ns) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  *frac_ns = rem;
  time_t shifted = static_cast<time_t>(secs + offset_minutes * 60LL);
  tm parts{};
  gmtime_r(&shifted, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  return buf;
}

}  // namespace

std::string Rfc3339Micro(Clock::time_point t) {
  int64_t ns;
  std::string out = FormatClock(t, 0, &ns);
  char frac[32];
  snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(ns / 1000));
  return out + frac;
}

std::string Rfc3339Nano(Clock::time_point t, int offset_minutes) {
  int64_t ns;
  std::string out = FormatClock(t, offset_minutes, &ns);
  if (ns != 0) {
    char frac[32];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_minutes == 0) return out + "Z";
  int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char zone[32];
  snprintf(zone, sizeof zone, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  return out + zone;
}

bool ParseUtcOffset(std::string_view s, int* minutes) {
  if (s.empty() || s == "Z" || s == "z") {
    *minutes = 0;
    return true;
  }
  if (s[0] != '+' && s[0] != '-') return false;
  std::string digits;
  for (char c : s.substr(1)) {
    if (c == ':') continue;
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() != 4) return false;
  int h = (digits[0] - '0') * 10 + (digits[1] - '0');
  int m = (digits[2] - '0') * 10 + (digits[3] - '0');
  if (h > 23 || m > 59) return false;
  *minutes = (h * 60 + m) * (s[0] == '-' ? -1 : 1);
  return true;
}

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string RandomHex(size_t bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string raw = RandomBytes(bytes), out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string RandomAlnum(size_t n) {
  static const std::string kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    for (unsigned char c : RandomBytes(n)) {
      if (c < 248 && out.size() < n) out.push_back(kChars[c % kChars.size()]);
    }
  }
  return out;
}

std::string Uuid4() {
  std::string h = RandomHex(16);
  h[12] = '4';
  h[16] = "89ab"[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool ParseDurationText(std::string_view s, int64_t* seconds) {
  s = std::string_view(s.data(), s.size());
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  bool all_digits = true;
  for (char c : s) all_digits = all_digits && isdigit(static_cast<unsigned char>(c));
  double total = 0;
  if (all_digits) {
    total = static_cast<double>(std::strtoll(std::string(s).c_str(), nullptr, 10));
  } else {
    while (!s.empty()) {
      size_t i = 0;
      while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      if (i == 0) return false;
      std::string num_text(s.substr(0, i));
      char* end = nullptr;
      double num = std::strtod(num_text.c_str(), &end);
      if (end != num_text.c_str() + num_text.size()) return false;
      s.remove_prefix(i);
      size_t u = 0;
      while (u < s.size() && isalpha(static_cast<unsigned char>(s[u]))) ++u;
      std::string_view unit = s.substr(0, u);
      s.remove_prefix(u);
      if (unit == "h")
        total += num * 3600;
      else if (unit == "m")
        total += num * 60;
      else if (unit == "s")
        total += num;
      else if (unit == "d")
        total += num * 86400;
      else if (unit == "ms")
        total += num / 1000;
      else
        return false;
    }
  }
  *seconds = static_cast<int64_t>(neg ? -total : total);
  return true;
}

bool ParseDuration(const Json& v, int64_t* seconds) {
  if (v.is_number_integer()) {
    *seconds = v.get<int64_t>();
    return true;
  }
  if (v.is_number()) {
    *seconds = static_cast<int64_t>(v.get<double>());
    return true;
  }
  if (v.is_string()) return ParseDurationText(v.get<std::string>(), seconds);
  return false;
}

std::vector<std::string> SplitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace pillarwell::sim
