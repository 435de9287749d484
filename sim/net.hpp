// IP address and prefix arithmetic for the NetBox simulator's network filters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pillarwell::sim {

struct IpNet {
  int family = 4;                  // 4 or 6
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  int len = 32;                    // prefix length

  int Bits() const { return family == 4 ? 32 : 128; }
  // The network (address with host bits cleared).
  IpNet Network() const;
  // True when `other` (as a network) lies inside this network (or equals it).
  bool Contains(const IpNet& other) const;
  bool SameNetwork(const IpNet& other) const;
  std::string AddrText() const;
  std::string Text() const;  // address/len
};

// Parses "a.b.c.d/len", "x::y/len" or a bare address (full-length prefix).
std::optional<IpNet> ParseIpNet(const std::string& text);

}  // namespace pillarwell::sim
