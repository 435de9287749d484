// X.509 helpers for the Vault PKI simulator (OpenSSL 3): key generation, a two-level CA
// (root + intermediate) per PKI mount, certificate issuing and CSR parsing.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pillarwell::sim {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// key_type "rsa" (bits 2048/3072/4096...), "ec" (bits 224/256/384/521) or "ed25519".
Pkey GenerateKey(const std::string& key_type, int bits, std::string* err);
// "rsa", "ec" or "ed25519".
std::string KeyTypeName(EVP_PKEY* key);
// Private key as PEM: PKCS#1/SEC 1 ("RSA PRIVATE KEY"/"EC PRIVATE KEY") or PKCS#8
// ("PRIVATE KEY"). Ed25519 keys are always PKCS#8.
std::string PrivateKeyPem(EVP_PKEY* key, bool pkcs8);
// The same as base64 of the DER encoding (Vault's format "der").
std::string PrivateKeyDerBase64(EVP_PKEY* key, bool pkcs8);
std::string Base64(const std::string& raw);
// PEM certificate → base64 DER ("" when unreadable).
std::string CertPemToDerBase64(const std::string& pem);

struct CertRequestInfo {
  Pkey public_key;
  std::string common_name;
  std::vector<std::string> dns_names, emails, ip_addresses, uris;
};
// Parses and verifies a PEM certificate request. Returns "" or an error text.
std::string ParseCsr(const std::string& pem, CertRequestInfo* out);

struct IssueParams {
  std::string common_name;
  std::vector<std::string> dns_names, emails, ip_addresses, uris;
  std::vector<std::string> ou, organization, country, locality, province;
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
  bool server_flag = true;
  bool client_flag = true;
};

struct IssuedCert {
  std::string pem;
  std::string serial;  // lower-case hex pairs joined by ":"
  int64_t not_after_unix = 0;
};

// A root CA and an intermediate CA signed by it; leaves are issued by the intermediate.
class CertAuthority {
 public:
  // ca_key: "ec" (P-256, fast) or "rsa" (2048 bits).
  static std::unique_ptr<CertAuthority> Create(const std::string& common_name_base,
                                               const std::string& ca_key, std::string* err);
  ~CertAuthority();

  const std::string& RootPem() const { return root_pem_; }
  const std::string& IntermediatePem() const { return intermediate_pem_; }
  const std::string& RootSerial() const { return root_serial_; }
  const std::string& IntermediateSerial() const { return intermediate_serial_; }
  int64_t IntermediateNotAfter() const { return intermediate_not_after_; }

  // Issues a leaf for `subject_key` (its public half is used). Returns "" or an error.
  std::string Issue(EVP_PKEY* subject_key, const IssueParams& params, IssuedCert* out) const;

 private:
  CertAuthority() = default;
  Pkey root_key_, intermediate_key_;
  struct X509Holder;
  std::unique_ptr<X509Holder> root_, intermediate_;
  std::string root_pem_, intermediate_pem_, root_serial_, intermediate_serial_;
  int64_t intermediate_not_after_ = 0;
};

}  // namespace pillarwell::sim
