// Arbitrary text as a key or CA chain, the way Vault hands them over.
//
// SetNativeKeys either fails or yields parsed keys whose derived PEM forms read back to
// the same key (and re-reading Key8 derives the same public forms). The Salt minion key
// operations agree with each other, and text without a PEM block is ErrInvalidKey.
// SplitChain pieces each end with the END marker. Base64 decoding round-trips.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "datasources/vault/cert.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "errs/error.hpp"

using namespace pillarwell;
using namespace pillarwell::datasources::vault;
namespace crypto = pillarwell::base::crypto;

namespace {

// Stops with the line of the property that failed (never prints the input: it may be key
// material).
#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property at line %d failed\n", line);
  std::abort();
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

void FuzzCertKeys(const std::string& text) {
  Cert rec;
  rec.Key = text;
  errs::Error err = rec.SetNativeKeys();
  if (text.empty()) return Check(err == errs::ErrMissingKey);
  if (!crypto::DecodePem(text)) return Check(err == errs::ErrInvalidKey);
  if (err) return;
  Check(rec.privKey && rec.pubKey && SameKey(rec.privKey.get(), rec.pubKey.get()));
  auto key8 = crypto::DecodePem(rec.Key8);
  Check(key8 && key8->type == "PRIVATE KEY");
  Check(SameKey(crypto::ParsePkcs8PrivateKey(key8->bytes).value.get(), rec.privKey.get()));
  auto pub8 = crypto::DecodePem(rec.PubKey8);
  Check(pub8 && pub8->type == "PUBLIC KEY");
  if (!rec.PubKey.empty()) {
    Check(EVP_PKEY_get_base_id(rec.privKey.get()) == EVP_PKEY_RSA);
    auto pub1 = crypto::DecodePem(rec.PubKey);
    Check(pub1 && pub1->type == "RSA PUBLIC KEY");
  }
  Cert again;
  again.Key = rec.Key8;
  Check(!again.SetNativeKeys());
  Check(again.PubKey8 == rec.PubKey8 && again.Key8 == rec.Key8);
}

void FuzzSaltKey(const std::string& text) {
  SaltPrivateKey key{text};
  auto [priv, e1] = key.GetNativePrivate();
  auto [pub, e2] = key.GetNativePublic();
  auto [bits, e3] = key.GetPrivateKeySize();
  auto [pem, e4] = key.GetPemPublic();
  if (!crypto::DecodePem(text)) {
    Check(e1 == errs::ErrInvalidKey && e2 == errs::ErrInvalidKey && e3 == errs::ErrInvalidKey &&
          e4 == errs::ErrInvalidKey);
    return;
  }
  // All four parse the same text the same way.
  Check(!e1 == !e2 && !e1 == !e3 && !e1 == !e4);
  if (e1) return;
  Check(SameKey(priv.get(), pub.get()));
  Check(bits > 0 && bits % 8 == 0 && bits >= EVP_PKEY_get_bits(priv.get()));
  auto block = crypto::DecodePem(pem);
  Check(block && block->type == "PUBLIC KEY" && pem.back() == '-');
}

void FuzzChain(std::string_view text) {
  ChainParts parts = SplitChain(text);
  if (parts.err) {
    Check(parts.err == errs::ErrMissingCert);
    return;
  }
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto ends = [&](const std::string& s) {
    return s.size() >= kEnd.size() && s.compare(s.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
  };
  Check(ends(parts.root) && !parts.issuers.empty());
  for (const auto& i : parts.issuers) Check(ends(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  FuzzCertKeys(text);
  FuzzSaltKey(text);
  FuzzChain(text);
  if (auto raw = crypto::Base64Decode(text)) Check(crypto::Base64Encode(*raw) == text);
  return 0;
}
