// TlsCertFilter: one client-certificate filter (issuer, subject and alternative names).
#pragma once

#include <optional>
#include <string>

#include "server/listener/tls_subj_filter.hpp"

namespace pillarwell::server::listener {

struct TlsCertFilter {
  std::optional<TlsSubjFilter> Issuer;
  std::optional<TlsSubjFilter> Subject;
  std::string DNS;
  std::string Email;
  std::string IP;
  std::string URI;
};

}  // namespace pillarwell::server::listener
