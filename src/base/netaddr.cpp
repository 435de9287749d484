#include "base/netaddr.hpp"

#include <charconv>

namespace pillarwell::base::netaddr {
namespace {

using U128 = unsigned __int128;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four parts of 0..255 without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      if (v > 255) return std::nullopt;
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // index (in bytes) where "::" stands
  int n = 0;          // bytes written
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return out;
  }
  while (pos < s.size()) {
    if (n >= 16) return std::nullopt;
    // One group of 1..4 hex digits, or a trailing dotted IPv4 address.
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && HexVal(s[pos]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexVal(s[pos]));
      ++pos;
      if (pos - start > 4) return std::nullopt;
    }
    if (pos == start) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      if (n > 12) return std::nullopt;
      auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[n + k] = (*v4)[k];
      n += 4;
      pos = s.size();
      break;
    }
    out[n] = static_cast<uint8_t>(v >> 8);
    out[n + 1] = static_cast<uint8_t>(v & 0xFF);
    n += 2;
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++pos;
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (ellipsis < 0) {
    if (n != 16) return std::nullopt;
    return out;
  }
  // "::" stands for at least one zero group.
  if (n > 14) return std::nullopt;
  int move = n - ellipsis;
  for (int k = move - 1; k >= 0; --k) {
    out[16 - move + k] = out[ellipsis + k];
  }
  for (int k = ellipsis; k < 16 - move; ++k) out[k] = 0;
  return out;
}

U128 ToInt(const IP& ip) {
  U128 v = 0;
  int len = ip.Family() == 4 ? 4 : 16;
  for (int k = 0; k < len; ++k) v = (v << 8) | ip.bytes()[k];
  return v;
}

IP FromInt(int family, U128 v) {
  if (family == 4) return IP::V4(static_cast<uint32_t>(v));
  std::array<uint8_t, 16> b{};
  for (int k = 15; k >= 0; --k) {
    b[k] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return IP::V6(b);
}

}  // namespace

IP IP::V4(uint32_t v) {
  IP ip;
  ip.family_ = 4;
  ip.b_[0] = static_cast<uint8_t>(v >> 24);
  ip.b_[1] = static_cast<uint8_t>(v >> 16);
  ip.b_[2] = static_cast<uint8_t>(v >> 8);
  ip.b_[3] = static_cast<uint8_t>(v);
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  IP ip;
  ip.family_ = 6;
  ip.b_ = bytes;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view s) {
  if (s.find(':') != std::string_view::npos) {
    auto b = ParseV6(s);
    if (!b) return std::nullopt;
    return V6(*b);
  }
  auto b = ParseV4(s);
  if (!b) return std::nullopt;
  return V4((uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) |
            uint32_t{(*b)[3]});
}

std::string IP::String() const {
  if (family_ == 4) {
    return std::to_string(b_[0]) + "." + std::to_string(b_[1]) + "." + std::to_string(b_[2]) + "." +
           std::to_string(b_[3]);
  }
  if (family_ != 6) return "";
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>((b_[2 * k] << 8) | b_[2 * k + 1]);
  // The longest run of at least two zero groups.
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > best_len && j - k >= 2) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[k] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

bool IP::IsPrivate() const {
  if (family_ == 4) {
    return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xF0) == 16) || (b_[0] == 192 && b_[1] == 168);
  }
  if (family_ == 6) return (b_[0] & 0xFE) == 0xFC;
  return false;
}

std::optional<IP> IP::Add(int64_t delta) const {
  if (family_ == 0) return std::nullopt;
  U128 v = ToInt(*this);
  U128 max = family_ == 4 ? U128{0xFFFFFFFFu} : ~U128{0};
  if (delta >= 0) {
    U128 d = static_cast<U128>(static_cast<uint64_t>(delta));
    if (max - v < d) return std::nullopt;
    return FromInt(family_, v + d);
  }
  // The magnitude of delta, also for INT64_MIN.
  U128 d = uint64_t{0} - static_cast<uint64_t>(delta);
  if (v < d) return std::nullopt;
  return FromInt(family_, v - d);
}

IP IP::Mask(int bits, bool ones) const {
  IP out = *this;
  int len = BitLen();
  for (int k = 0; k < len; ++k) {
    if (k < bits) continue;
    uint8_t bit = static_cast<uint8_t>(0x80u >> (k % 8));
    if (ones) {
      out.b_[k / 8] |= bit;
    } else {
      out.b_[k / 8] &= static_cast<uint8_t>(~bit);
    }
  }
  return out;
}

std::strong_ordering operator<=>(const IP& a, const IP& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  return a.b_ <=> b.b_;
}

bool Prefix::Contains(const IP& ip) const {
  return ip.Family() == network.Family() && ip.Mask(bits) == network;
}

std::string Prefix::String() const {
  if (!network.IsValid()) return "";
  return network.String() + "/" + std::to_string(bits);
}

std::string Range::String() const {
  if (!first.IsValid()) return "";
  return first.String() + "-" + last.String();
}

errs::Result<std::pair<IP, Prefix>> ParseCIDR(std::string_view s) {
  auto fail = [&] {
    return errs::Result<std::pair<IP, Prefix>>{
        {}, errs::Error::New("invalid CIDR address: " + std::string(s))};
  };
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = IP::Parse(s.substr(0, slash));
  if (!ip) return fail();
  auto len_text = s.substr(slash + 1);
  if (len_text.empty() || len_text.size() > 3) return fail();
  int bits = 0;
  auto [ptr, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  if (ec != std::errc() || ptr != len_text.data() + len_text.size()) return fail();
  if (len_text.size() > 1 && len_text[0] == '0') return fail();
  if (bits < 0 || bits > ip->BitLen()) return fail();
  return {{*ip, Prefix{ip->Mask(bits), bits}}, nullptr};
}

errs::Result<IP> ParseIP(std::string_view s) {
  auto ip = IP::Parse(s);
  if (!ip) return {IP(), errs::Error::New("invalid IP address: " + std::string(s))};
  return {*ip, nullptr};
}

errs::Result<Range> ParseRange(std::string_view s) {
  auto fail = [&] {
    return errs::Result<Range>{{}, errs::Error::New("invalid IP range: " + std::string(s))};
  };
  auto dash = s.find('-');
  if (dash == std::string_view::npos || s.find('-', dash + 1) != std::string_view::npos) {
    return fail();
  }
  auto first = IP::Parse(s.substr(0, dash));
  auto last = IP::Parse(s.substr(dash + 1));
  if (!first || !last || first->Family() != last->Family() || *last < *first) return fail();
  return {Range{*first, *last}, nullptr};
}

}  // namespace pillarwell::base::netaddr
