// Cert: the X.509 certificate record of a minion — the key as issued (or stored) and its
// derived forms, the certificate and its chains, a PKCS#12 bundle, and the request that
// renews an expired certificate with the same key.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/gojson.hpp"
#include "datasources/vault/pfx.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {

// The password of PFX bundles when the data source configures none.
inline constexpr std::string_view kDefaultPfxPassword = "ropewalk";

struct Cert {
  bool HasClient = false;   // the certificate allows TLS client authentication
  bool HasServer = false;   // the certificate allows TLS server authentication
  std::string Key;          // private key PEM as issued or stored
  std::string Key8;         // private key PEM, PKCS#8 ("PRIVATE KEY")
  std::string PubKey;       // public key PEM, PKCS#1 ("RSA PUBLIC KEY"); RSA keys only
  std::string PubKey8;      // public key PEM, PKIX ("PUBLIC KEY")
  std::string Serial;       // serial number as Vault writes it
  std::string Certificate;  // certificate PEM
  std::optional<std::vector<std::string>> Issuers;     // issuing CAs (PEM), chain order
  std::string Root;                                    // root CA PEM
  std::optional<std::vector<std::string>> LocalChain;  // Certificate + Issuers
  std::optional<std::vector<std::string>> TrustChain;  // Issuers + Root
  std::optional<std::vector<std::string>> FullChain;   // Certificate + TrustChain
  std::string PFX;                                     // PKCS#12 bundle, standard base64
  std::string PfxPassword;                             // the bundle's password

  // Parsed forms, not serialised (set by SetNativeKeys and SetNativeCert).
  base::crypto::PKeyPtr privKey;
  base::crypto::PKeyPtr pubKey;
  base::crypto::X509Ptr x509;

  // The RSA operations of SaltPrivateKey on Key (first PEM block, PKCS#1, checked).
  errs::Result<base::crypto::PKeyPtr> GetNativePrivate() const;
  errs::Result<base::crypto::PKeyPtr> GetNativePublic() const;
  errs::Result<int> GetPrivateKeySize() const;
  errs::Result<std::string> GetPemPublic() const;

  // Parses Key and fills privKey, pubKey, Key8, PubKey8 and (for "RSA PRIVATE KEY") PubKey;
  // the PEM headers of the key block are carried over to every derived block. "RSA PRIVATE
  // KEY" is PKCS#1, "EC PRIVATE KEY" SEC 1, any other type PKCS#8 holding an RSA, EC,
  // Ed25519 or X25519 key (others: errs::ErrInvalidKey). No Key: errs::ErrMissingKey; no
  // PEM block: errs::ErrInvalidKey.
  errs::Error SetNativeKeys();
  // Parses Certificate into x509, rebuilds the three chains, makes the PFX bundle with
  // `pfx_password` and sets HasServer/HasClient from the extended key usages. No
  // certificate or no PEM block: errs::ErrMissingCert. CPU-heavy (PKCS#12): callers
  // Offload it.
  errs::Error SetNativeCert(const std::string& pfx_password);
  // True when the parsed certificate's notAfter lies before `now`; false without x509.
  bool IsExpired(std::chrono::system_clock::time_point now) const;

  struct CsrResult {
    std::string pem;    // "CERTIFICATE REQUEST" PEM
    std::string realm;  // lower-case
    std::string role;   // as the realm's engine lists it
    errs::Error err;
  };
  // A renewal request for x509 signed with privKey (subject and subject alternative names
  // copied), with the PKI realm and role found among the certificate's organisational
  // units. `realm_roles`: realm name -> PKI role names of its engine. A realm that is not
  // found gives the request with errs::ErrNoPkiRealm, a role that is not found the request
  // and realm with errs::ErrNoPkiRole.
  CsrResult getCsr(const std::map<std::string, std::vector<std::string>>& realm_roles) const;
};

// The JSON object: "has_client", "has_server", "key", "key8", "pubkey", "pubkey8",
// "serial", "cert", "issuer_certs", "root_cert", "localchain_certs", "chained_certs",
// "fullchain_certs", "pfx_bundle", "pfx_passwd", in this order; absent lists are null.
void WriteJson(base::gojson::Writer& w, const Cert& v);
// Reads that object back; absent or null lists stay absent, [] is an empty list.
errs::Error FromJson(const nlohmann::json& j, Cert& out);

// The body of a PKI sign request for `csr_pem` renewing `old`: "csr", "common_name",
// "format" "pem", "alt_names" (DNS names then e-mail addresses), "ip_sans", "uri_sans"
// (each joined by "," and present only when not empty) and "exclude_cn_from_sans" (true
// unless the common name is one of the DNS names or e-mail addresses).
nlohmann::json newCsrBody(const std::string& csr_pem, const Cert& old);

// A PKI engine's ca_chain text cut after every "-----END CERTIFICATE-----" (pieces
// trimmed, text after the last marker ignored): the root is the last piece, the issuers the
// pieces before it; a root alone is also the one issuer. No certificate at all:
// errs::ErrMissingCert.
struct ChainParts {
  std::string root;
  std::vector<std::string> issuers;
  errs::Error err;
};
ChainParts SplitChain(std::string_view text);

}  // namespace pillarwell::datasources::vault
