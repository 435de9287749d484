// Keys and certificates shared by the tests of this binary: made once (key generation is
// the slow part), read-only afterwards.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "pki.hpp"

namespace pillarwell::datasources::vault::testing {

struct TestPki {
  base::crypto::PKeyPtr rsa;                   // 2048 bits, made by GenerateRsaKey
  base::crypto::PKeyPtr ec;                    // P-256
  base::crypto::PKeyPtr ed;                    // Ed25519
  std::unique_ptr<sim::CertAuthority> ec_ca;   // EC root + intermediate
  std::unique_ptr<sim::CertAuthority> rsa_ca;  // RSA root + intermediate
};

const TestPki& Pki();

// Leaf parameters: CN web1.dc1.example.com, OUs server and dc1, a DNS name, an e-mail
// address, IPv4 and IPv6 addresses, a URI, serverAuth and clientAuth, valid for a day.
sim::IssueParams DefaultLeaf();
// Issues a leaf for `key` (PEM, trimmed); fails the test on error.
std::string IssueLeaf(const sim::CertAuthority& ca, EVP_PKEY* key, const sim::IssueParams& p);

// The key as the simulator writes it: "RSA PRIVATE KEY"/"EC PRIVATE KEY" or PKCS#8.
std::string KeyPem(EVP_PKEY* key, bool pkcs8);

// PEM parsing done with OpenSSL directly, independent of the code under test.
base::crypto::X509Ptr ReadCert(const std::string& pem);
base::crypto::PKeyPtr ReadPrivateKey(const std::string& pem);  // any form
base::crypto::PKeyPtr ReadPkixPublicKey(const std::string& pem);
// Every certificate of a PEM text, in order.
std::vector<base::crypto::X509Ptr> ReadCerts(const std::string& pem);
bool SameCert(X509* a, X509* b);
bool SameKey(EVP_PKEY* a, EVP_PKEY* b);

// True when every line between BEGIN and END holds 64 base64 characters, the last one at
// most 64, and the text ends with a line break.
bool StandardPemLines(const std::string& pem);

}  // namespace pillarwell::datasources::vault::testing
