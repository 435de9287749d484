#include "net.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace pillarwell::sim {

IpNet IpNet::Network() const {
  IpNet n = *this;
  for (int bit = len; bit < Bits(); ++bit) {
    n.addr[bit / 8] = static_cast<uint8_t>(n.addr[bit / 8] & ~(0x80 >> (bit % 8)));
  }
  return n;
}

bool IpNet::Contains(const IpNet& other) const {
  if (family != other.family || other.len < len) return false;
  for (int bit = 0; bit < len; ++bit) {
    bool a = addr[bit / 8] & (0x80 >> (bit % 8));
    bool b = other.addr[bit / 8] & (0x80 >> (bit % 8));
    if (a != b) return false;
  }
  return true;
}

bool IpNet::SameNetwork(const IpNet& other) const {
  return family == other.family && len == other.len && Network().addr == other.Network().addr;
}

std::string IpNet::AddrText() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return buf;
}

std::string IpNet::Text() const { return AddrText() + "/" + std::to_string(len); }

std::optional<IpNet> ParseIpNet(const std::string& text) {
  IpNet n;
  std::string host = text;
  size_t slash = text.find('/');
  if (slash != std::string::npos) host = text.substr(0, slash);
  if (inet_pton(AF_INET, host.c_str(), n.addr.data()) == 1) {
    n.family = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), n.addr.data()) == 1) {
    n.family = 6;
  } else {
    return std::nullopt;
  }
  n.len = n.Bits();
  if (slash != std::string::npos) {
    std::string l = text.substr(slash + 1);
    if (l.empty() || l.size() > 3) return std::nullopt;
    for (char c : l) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    int v = std::atoi(l.c_str());
    if (v > n.Bits()) return std::nullopt;
    n.len = v;
  }
  return n;
}

}  // namespace pillarwell::sim
