/*
 * Packs a PEM private key, its certificate and a CA chain into a password-protected PKCS#12
 * bundle, returned as base64 text. pemToPfx collects the CA certificates first, then parses the
 * leaf and key and checks that they belong together, and only then encodes, so bad input fails
 * before the costly key derivation. The old ciphers come from an OpenSSL library context that is
 * separate from the process default, made at first use and kept until exit. Certificates and keys
 * sit in owning pointers, and the raw pointers and the stack handed to OpenSSL only borrow from
 * them.
 */
#include "datasources/vault/pfx.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "base/crypto.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {
namespace {

namespace crypto = base::crypto;

// A library context of our own with the "default" and "legacy" providers: RC2 lives only in
// the legacy provider, which must not be loaded into the process-wide default context.
class LegacyContext {
 public:
  LegacyContext() {
    ctx_ = OSSL_LIB_CTX_new();
    if (!ctx_) return;
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    // Loading any provider explicitly stops OpenSSL from falling back to the default one in this
    // context, so it has to be loaded by hand as well.
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    // A failed load shows in get() returning null; its entries must not stay in the thread's error
    // queue, where a later, unrelated OpenSSL error could be confused with them.
    ERR_clear_error();
  }
  ~LegacyContext() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    if (ctx_) OSSL_LIB_CTX_free(ctx_);
  }
  // A copy would unload the same providers and free the same context a second time.
  LegacyContext(const LegacyContext&) = delete;
  LegacyContext& operator=(const LegacyContext&) = delete;

  // Null when either provider could not be loaded.
  OSSL_LIB_CTX* get() const { return ctx_ && legacy_ && default_ ? ctx_ : nullptr; }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

// A failed load is not tried again: later calls return null too, and pemToPfx reports the missing
// provider for as long as the process runs.
OSSL_LIB_CTX* Pkcs12Context() {
  // Made once (thread-safe) and kept for the life of the process: a worker thread may still
  // be encoding while static objects are destroyed at exit.
  static LegacyContext* ctx = new LegacyContext();
  return ctx->get();
}

// Frees the stack alone, not the certificates in it: those belong to `cas` in pemToPfx and would
// otherwise be freed twice.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Counts for the encryption of both the certificates and the key; the MAC has a count of its own
// below.
constexpr int kIterations = 2048;
constexpr int kSaltLen = 8;
constexpr int kMacIterations = 1;

// Every certificate of a DER text (one or more certificates back to back).
errs::Error ParseCertificates(std::string_view der, std::vector<crypto::X509Ptr>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // Without this test an empty text would skip the loop and pass as success with no certificate.
  if (p == end) return errs::Error::New("x509: malformed certificate");
  while (p < end) {
    // d2i_X509 moves `p` past the certificate it has read, which is what ends the loop. Trailing
    // bytes that are no certificate therefore make the whole text fail.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (!x) return crypto::OpenSslError("x509: malformed certificate");
    out.push_back(crypto::AdoptX509(x));
  }
  return nullptr;
}

// The first PEM block of `text` whose type satisfies `want`.
template <class Pred>
std::optional<crypto::PemBlock> FirstBlock(std::string_view text, Pred want) {
  std::string rest(text);
  while (true) {
    std::string next;
    auto block = crypto::DecodePem(rest, &next);
    if (!block) return std::nullopt;
    // Blocks of other types are passed over: in a text with "EC PARAMETERS" before "EC PRIVATE
    // KEY", a search for a key returns the second block.
    if (want(block->type)) return block;
    rest = std::move(next);
  }
}

// The format is found by trying each parser in turn, not from the PEM type line. The parsers' own
// errors are dropped in favour of one general error.
errs::Result<crypto::PKeyPtr> ParseAnyPrivateKey(std::string_view der) {
  if (auto [k, e] = crypto::ParsePkcs1PrivateKey(der); !e) return {k, nullptr};
  if (auto [k, e] = crypto::ParsePkcs8PrivateKey(der); !e) return {k, nullptr};
  if (auto [k, e] = crypto::ParseSec1PrivateKey(der); !e) return {k, nullptr};
  return {nullptr, errs::Error::New("tls: failed to parse private key")};
}

}  // namespace

errs::Result<std::string> pemToPfx(const std::string& key_pem, const std::string& cert_pem,
                                   const std::vector<std::string>& issuers, const std::string& root,
                                   const std::string& password) {
  // 1. The CA list: issuers in order, then the root.
  std::vector<crypto::X509Ptr> cas;
  // Runs one step past the issuers to take in the root: with two issuers, i = 0 and 1 are issuers
  // and i = 2 is the root.
  for (size_t i = 0; i <= issuers.size(); ++i) {
    bool is_root = i == issuers.size();
    auto block = crypto::DecodePem(is_root ? root : issuers[i]);
    if (!block) {
      return {"", errs::Error::Wrap(errs::ErrMissingCert,
                                    is_root ? std::string("pkcs12: the root certificate holds no "
                                                          "PEM block")
                                            : "pkcs12: issuer certificate " +
                                                  std::to_string(i + 1) + " holds no PEM block")};
    }
    if (auto err = ParseCertificates(block->bytes, cas)) return {"", err};
  }

  // 2. The key pair: the leaf and the key that belongs to it.
  auto cert_block = FirstBlock(cert_pem, [](const std::string& t) { return t == "CERTIFICATE"; });
  if (!cert_block)
    return {"", errs::Error::New("tls: failed to find any PEM data in certificate input")};
  auto key_block = FirstBlock(key_pem, [](const std::string& t) {
    constexpr std::string_view kSuffix = " PRIVATE KEY";
    // The suffix begins with a space, so "RSA PRIVATE KEY" matches it, while the bare "PRIVATE
    // KEY" needs the test of its own.
    return t == "PRIVATE KEY" ||
           (t.size() > kSuffix.size() &&
            t.compare(t.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
  });
  if (!key_block) return {"", errs::Error::New("tls: failed to find any PEM data in key input")};
  auto [leaf, cerr] = crypto::ParseCertificate(cert_block->bytes);
  if (cerr) return {"", cerr};
  auto [key, kerr] = ParseAnyPrivateKey(key_block->bytes);
  // Wiped before the error is looked at, so the decoded key does not stay in memory when parsing
  // fails either.
  OPENSSL_cleanse(key_block->bytes.data(), key_block->bytes.size());
  if (kerr) return {"", kerr};
  // Borrowed from the leaf certificate; it must not be freed here and is valid only while `leaf`
  // lives.
  EVP_PKEY* leaf_pub = X509_get0_pubkey(leaf.get());
  if (!leaf_pub || EVP_PKEY_get_base_id(leaf_pub) != EVP_PKEY_get_base_id(key.get())) {
    ERR_clear_error();
    return {"", errs::Error::New("tls: private key type does not match public key type")};
  }
  // EVP_PKEY_eq returns 1 only for equal keys, while 0 and negative values stand for a mismatch or
  // a failed comparison, hence the test against 1.
  if (EVP_PKEY_eq(leaf_pub, key.get()) != 1) {
    ERR_clear_error();
    return {"", errs::Error::New("tls: private key does not match public key")};
  }

  // 3. The bundle, every parameter of the profile set explicitly.
  OSSL_LIB_CTX* ctx = Pkcs12Context();
  if (!ctx) {
    return {"", errs::Error::New("pkcs12: OpenSSL's legacy provider is not available")};
  }
  std::unique_ptr<STACK_OF(X509), StackFree> ca_stack(sk_X509_new_null());
  if (!ca_stack) return {"", crypto::OpenSslError("pkcs12: out of memory")};
  for (const auto& c : cas) {
    if (!sk_X509_push(ca_stack.get(), c.get())) return {"", crypto::OpenSslError("pkcs12")};
  }
  // The first algorithm is for the key and the second for the certificates. A mac_iter of -1
  // leaves the MAC out, because it is added below with its own salt length and iteration count.
  // `ctx` is passed so that RC2 can be found.
  std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create_ex(
      password.c_str(), nullptr, key.get(), leaf.get(), ca_stack.get(),
      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, kIterations,
      /*mac_iter=*/-1, /*keytype=*/0, ctx, nullptr));
  if (!p12) return {"", crypto::OpenSslError("pkcs12: encoding failed")};
  // The -1 has the password's length taken from its terminating zero byte, as in the call above;
  // both must use the same password or a reader could not open the bundle.
  if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, kSaltLen, kMacIterations,
                     EVP_sha1()) != 1) {
    return {"", crypto::OpenSslError("pkcs12: MAC failed")};
  }
  // Starting from null makes i2d_PKCS12 allocate the buffer, which then has to be freed here on
  // both paths.
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0 || !der) {
    OPENSSL_free(der);
    return {"", crypto::OpenSslError("pkcs12: encoding failed")};
  }
  std::string out = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return {std::move(out), nullptr};
}

}  // namespace pillarwell::datasources::vault
