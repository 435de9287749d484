/*
 * Builds one set of keys and two certificate authorities on first use, and provides helpers that
 * issue leaves and read PEM text back through OpenSSL. Setup aborts the process on failure, so
 * tests use the shared set without null checks. The readers return null or a shorter list for text
 * they cannot parse and empty OpenSSL's error queue afterwards. The comparison helpers accept
 * null, so a reader's result can be passed to them directly.
 */
#include "test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <sstream>

#include "datasources/vault/salt_keys.hpp"

namespace pillarwell::datasources::vault::testing {
namespace {

namespace crypto = base::crypto;

// release() makes the simulator's handle give up the key, leaving a single owner to free it.
crypto::PKeyPtr Adopt(sim::Pkey k) { return crypto::AdoptPKey(k.release()); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// The BIO reads the string's own memory without copying it, so `s` must outlive the returned
// pointer.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

TestPki* Make() {
  auto* pki = new TestPki();
  auto [rsa, err] = GenerateRsaKey(2048);
  if (err) std::abort();
  pki->rsa = rsa;
  std::string e;
  pki->ec = Adopt(sim::GenerateKey("ec", 256, &e));
  pki->ed = Adopt(sim::GenerateKey("ed25519", 0, &e));
  pki->ec_ca = sim::CertAuthority::Create("Test EC", "ec", &e);
  pki->rsa_ca = sim::CertAuthority::Create("Test RSA", "rsa", &e);
  // The error text in `e` is not looked at; a null result is what tells of a failed step.
  if (!pki->ec || !pki->ed || !pki->ec_ca || !pki->rsa_ca) std::abort();
  return pki;
}

}  // namespace

const TestPki& Pki() {
  // Initialised once, even with several threads, and not deleted, so it stays usable during
  // program exit.
  static const TestPki* pki = Make();
  return *pki;
}

sim::IssueParams DefaultLeaf() {
  sim::IssueParams p;
  p.common_name = "web1.dc1.example.com";
  p.ou = {"server", "dc1"};
  p.organization = {"Example"};
  p.dns_names = {"web1.dc1.example.com", "web1.example.com"};
  p.emails = {"ops@example.com"};
  p.ip_addresses = {"192.0.2.7", "2001:db8::7"};
  p.uris = {"spiffe://example.com/web1"};
  int64_t now = static_cast<int64_t>(time(nullptr));
  // Starting an hour back makes the leaf valid at once, even for a slightly slower clock.
  p.not_before_unix = now - 3600;
  p.not_after_unix = now + 86400;
  return p;
}

std::string IssueLeaf(const sim::CertAuthority& ca, EVP_PKEY* key, const sim::IssueParams& p) {
  sim::IssuedCert out;
  std::string err = ca.Issue(key, p, &out);
  // EXPECT records the failure but goes on, so the caller then gets whatever `out` holds.
  EXPECT_EQ(err, "");
  return TrimSpace(out.pem);
}

std::string KeyPem(EVP_PKEY* key, bool pkcs8) { return sim::PrivateKeyPem(key, pkcs8); }

crypto::X509Ptr ReadCert(const std::string& pem) {
  auto bio = MemBio(pem);
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return x ? crypto::AdoptX509(x) : nullptr;
}

std::vector<crypto::X509Ptr> ReadCerts(const std::string& pem) {
  std::vector<crypto::X509Ptr> out;
  auto bio = MemBio(pem);
  // Ends at the first failed read, be it the end of the text or a malformed certificate; those
  // read before are kept. Even a complete read leaves an error in the queue.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back(crypto::AdoptX509(x));
  }
  ERR_clear_error();
  return out;
}

crypto::PKeyPtr ReadPrivateKey(const std::string& pem) {
  auto bio = MemBio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return k ? crypto::AdoptPKey(k) : nullptr;
}

crypto::PKeyPtr ReadPkixPublicKey(const std::string& pem) {
  auto bio = MemBio(pem);
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return k ? crypto::AdoptPKey(k) : nullptr;
}

bool SameCert(X509* a, X509* b) { return a && b && X509_cmp(a, b) == 0; }
// EVP_PKEY_eq returns negative values for keys it cannot compare, so only 1 counts as equal.
bool SameKey(EVP_PKEY* a, EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

bool StandardPemLines(const std::string& pem) {
  if (pem.empty() || pem.back() != '\n') return false;
  std::istringstream in(pem);
  std::string line;
  std::vector<std::string> body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("-----BEGIN ", 0) == 0) {
      inside = true;
      continue;
    }
    // Stops at the first END line, so a second block in the text is not examined.
    if (line.rfind("-----END ", 0) == 0) break;
    if (!inside || line.empty() || line.find(':') != std::string::npos) continue;  // headers
    body.push_back(line);
  }
  if (body.empty()) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    // A body of 100 characters passes as 64 + 36 and fails as 60 + 40, since only the last line
    // may be short.
    if (body[i].size() > 64 || (i + 1 < body.size() && body[i].size() != 64)) return false;
  }
  return true;
}

}  // namespace pillarwell::datasources::vault::testing
