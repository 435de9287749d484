// Cert: a certificate read from a PKI engine with its issuing chain (parsed X.509).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"

namespace pillarwell::vaultapp {

struct Cert {
  // Left absent by GetCerts.
  std::optional<std::string> Serial;
  base::crypto::X509Ptr Cert;
  // Issuing (intermediate) CAs, closest first.
  std::vector<base::crypto::X509Ptr> Issuers;
  base::crypto::X509Ptr Root;
  // Issuers followed by Root.
  std::vector<base::crypto::X509Ptr> TrustChain;
  // Cert followed by Issuers.
  std::vector<base::crypto::X509Ptr> ValidateChain;
  // Cert followed by TrustChain.
  std::vector<base::crypto::X509Ptr> FullChain;
};

}  // namespace pillarwell::vaultapp
