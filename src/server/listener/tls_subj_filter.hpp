// TlsSubjFilter: distinguished-name attributes a client certificate's issuer or subject is
// matched against. Kept in the configuration model; no listener applies it.
#pragma once

#include <string>

namespace pillarwell::server::listener {

struct TlsSubjFilter {
  std::string Country;
  std::string Org;
  std::string OrgUnit;
  std::string Locality;
  std::string Province;
  std::string StreetAddress;
  std::string PostalCode;
  std::string Serial;
  std::string CommonName;
};

}  // namespace pillarwell::server::listener
