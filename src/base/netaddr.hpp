// netaddr: IPv4 and IPv6 addresses, prefixes (address/length) and ranges (first-last) with
// the small arithmetic the network-configuration defaults need: first and last address of
// a prefix, an address plus or minus an offset (with overflow detection), and the
// private-use test.
//
// Text forms: IPv4 in dotted decimal without leading zeros; IPv6 in the canonical
// compressed lower-case form (the longest run of two or more zero groups becomes "::",
// the first one on a tie). An unset address prints as "".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base::netaddr {

class IP {
 public:
  // The unset address (family 0).
  IP() = default;
  static IP V4(uint32_t v);
  static IP V6(const std::array<uint8_t, 16>& bytes);
  // Parses an address text; nullopt when it is not one (zones are not accepted).
  static std::optional<IP> Parse(std::string_view s);

  // 0 for the unset address, else 4 or 6.
  int Family() const { return family_; }
  bool IsValid() const { return family_ != 0; }
  // Number of bits (32 or 128; 0 when unset).
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  std::string String() const;
  // A private-use address: 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool IsPrivate() const;
  // This address plus `delta` within its family; nullopt when the result leaves the
  // address space (or the address is unset).
  std::optional<IP> Add(int64_t delta) const;
  // The address with every bit past the first `bits` cleared (or set, for `ones`).
  IP Mask(int bits, bool ones = false) const;

  // IPv4 addresses use bytes()[0..3].
  const std::array<uint8_t, 16>& bytes() const { return b_; }

  friend bool operator==(const IP&, const IP&) = default;
  friend std::strong_ordering operator<=>(const IP& a, const IP& b);

 private:
  uint8_t family_ = 0;
  std::array<uint8_t, 16> b_{};
};

// A network prefix: its network address (host bits cleared) and its length.
struct Prefix {
  IP network;
  int bits = 0;

  IP First() const { return network; }
  IP Last() const { return network.Mask(bits, true); }
  bool Contains(const IP& ip) const;
  // "network/length".
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// An inclusive address range of one family, first not after last.
struct Range {
  IP first;
  IP last;

  // "first-last".
  std::string String() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// Parses "address/length": the address as written and its prefix (masked). Fails with
// "invalid CIDR address: <text>".
errs::Result<std::pair<IP, Prefix>> ParseCIDR(std::string_view s);
// Parses an address text. Fails with "invalid IP address: <text>".
errs::Result<IP> ParseIP(std::string_view s);
// Parses "first-last" (exactly one hyphen, both addresses of one family, first <= last).
// Fails with "invalid IP range: <text>".
errs::Result<Range> ParseRange(std::string_view s);

}  // namespace pillarwell::base::netaddr
