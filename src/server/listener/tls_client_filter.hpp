// TlsClientFilter: client-certificate filters combined with AND and OR.
#pragma once

#include <vector>

#include "server/listener/tls_cert_filter.hpp"

namespace pillarwell::server::listener {

struct TlsClientFilter {
  std::vector<TlsCertFilter> And;
  std::vector<TlsCertFilter> Or;
};

}  // namespace pillarwell::server::listener
