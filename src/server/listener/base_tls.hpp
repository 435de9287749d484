// BaseTls: the TLS settings of the network listeners.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/listener/tls_client_filter.hpp"

namespace pillarwell::server::listener {

struct BaseTls {
  // File paths of certificate chains and of their private keys.
  std::vector<std::string> CertChains;
  std::vector<std::string> CertKeys;
  // One of none, optional, required, validate, full; an explicit empty text stays present.
  std::optional<std::string> DoClientAuth;
  // File paths of the CA bundles client certificates are checked against.
  std::vector<std::string> ClientAuthAnchors;
  std::optional<TlsClientFilter> ClientFilters;
};

}  // namespace pillarwell::server::listener
