#include "base/crypto.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>

namespace pillarwell::base::crypto {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
}

// Decodes a DER private key with OpenSSL's decoders (`structure` e.g. "type-specific",
// `type` e.g. "RSA"); trailing bytes are an error.
errs::Result<PKeyPtr> DecodeKey(std::string_view der, const char* structure, const char* type,
                                std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx)
    return {nullptr, OpenSslError(std::string("x509: no decoder for ") + std::string(what))};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || !pkey) {
    if (pkey) EVP_PKEY_free(pkey);
    return {nullptr, OpenSslError("x509: failed to parse private key as " + std::string(what))};
  }
  PKeyPtr key = AdoptPKey(pkey);
  ERR_clear_error();
  if (left != 0) {
    return {nullptr, errs::Error::New("x509: trailing data after " + std::string(what) + " key")};
  }
  return {key, nullptr};
}

// Runs an i2d-style encoder into a string.
template <class F>
errs::Result<std::string> Der(F&& encode, std::string_view what) {
  unsigned char* der = nullptr;
  int len = encode(&der);
  if (len <= 0 || !der) {
    OPENSSL_free(der);
    return {"", OpenSslError("x509: failed to marshal " + std::string(what))};
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return {std::move(out), nullptr};
}

// The universal tag of the second element of the outer SEQUENCE of `der`, or -1. Tells the
// type-specific key structures (PKCS#1: INTEGER modulus; SEC 1: OCTET STRING key) from
// PKCS#8 (SEQUENCE algorithm), which OpenSSL's type-specific decoders also accept.
int SecondElementTag(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0, xclass = 0;
  int r = ASN1_get_object(&p, &len, &tag, &xclass, static_cast<long>(der.size()));
  if ((r & 0x80) || r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return -1;
  const unsigned char* end = p + len;
  for (int i = 0; i < 2; ++i) {
    const unsigned char* start = p;
    r = ASN1_get_object(&p, &len, &tag, &xclass, static_cast<long>(end - start));
    if ((r & 0x80) || r == (V_ASN1_CONSTRUCTED | 1) || xclass != V_ASN1_UNIVERSAL) return -1;
    if (i == 0) p += len;
  }
  return tag;
}

// The "Name: value" lines at the start of a block's header text, each ended by "\n"; the
// first line without a colon ends them (it cannot be written back as a header). Trailing
// bytes that OpenSSL's reader strips (those at or below ' ' as a signed char, i.e. also
// bytes from 0x80) are stripped here too, so a block written with these headers reads back
// with the same ones.
std::string HeaderLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    while (!line.empty() && static_cast<signed char>(line.back()) <= ' ') line.remove_suffix(1);
    if (line.find(':') == std::string_view::npos) break;
    out.append(line).push_back('\n');
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

bool IsRsa(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

}  // namespace

X509Ptr AdoptX509(X509* x) {
  return X509Ptr(x, [](X509* p) { X509_free(p); });
}
PKeyPtr AdoptPKey(EVP_PKEY* k) {
  return PKeyPtr(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

errs::Error OpenSslError(std::string_view what) {
  std::string msg(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += first ? ": " : "; ";
    msg += buf;
    first = false;
  }
  return errs::Error::New(std::move(msg));
}

std::optional<PemBlock> DecodePem(std::string_view text, std::string* rest) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<PemBlock> out;
  if (ok == 1) {
    out = PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)),
                   HeaderLines(header ? header : "")};
    if (rest) {
      char* p = nullptr;
      long left = BIO_get_mem_data(bio.get(), &p);
      rest->assign(p ? p : "", left > 0 ? static_cast<size_t>(left) : 0);
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return out;
}

errs::Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return {nullptr, OpenSslError("x509: malformed certificate")};
  X509Ptr cert = AdoptX509(x);
  if (p != end) return {nullptr, errs::Error::New("x509: trailing data")};
  return {cert, nullptr};
}

errs::Result<PKeyPtr> ParsePkcs1PrivateKey(std::string_view der) {
  if (SecondElementTag(der) != V_ASN1_INTEGER) {
    ERR_clear_error();
    return {nullptr, errs::Error::New("x509: failed to parse private key as PKCS#1")};
  }
  return DecodeKey(der, "type-specific", "RSA", "PKCS#1");
}

errs::Result<PKeyPtr> ParseSec1PrivateKey(std::string_view der) {
  if (SecondElementTag(der) != V_ASN1_OCTET_STRING) {
    ERR_clear_error();
    return {nullptr, errs::Error::New("x509: failed to parse private key as SEC 1")};
  }
  return DecodeKey(der, "type-specific", "EC", "SEC 1");
}

errs::Result<PKeyPtr> ParsePkcs8PrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return {nullptr, OpenSslError("x509: failed to parse private key as PKCS#8")};
  bool trailing = p != end;
  EVP_PKEY* pkey = trailing ? nullptr : EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return {nullptr, errs::Error::New("x509: trailing data after PKCS#8 key")};
  if (!pkey) return {nullptr, OpenSslError("x509: unsupported PKCS#8 private key")};
  ERR_clear_error();
  return {AdoptPKey(pkey), nullptr};
}

errs::Error ValidateRsaKey(EVP_PKEY* key) {
  if (!IsRsa(key)) return errs::Error::New("crypto/rsa: not an RSA key");
  auto get = [key](const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, name, &b);
    return BnPtr(b);
  };
  BnPtr n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E),
        d = get(OSSL_PKEY_PARAM_RSA_D);
  ERR_clear_error();
  if (!n || !e || !d) return errs::Error::New("crypto/rsa: missing key component");
  if (BN_is_negative(e.get()) || BN_num_bits(e.get()) > 31 || BN_get_word(e.get()) < 2) {
    return errs::Error::New("crypto/rsa: public exponent out of range");
  }
  static const char* const kFactors[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                         OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4,
                                         OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
                                         OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8,
                                         OSSL_PKEY_PARAM_RSA_FACTOR9, OSSL_PKEY_PARAM_RSA_FACTOR10};
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr product(BN_new()), de(BN_new()), pm1(BN_new()), rem(BN_new());
  if (!ctx || !product || !de || !pm1 || !rem || !BN_one(product.get()) ||
      !BN_mul(de.get(), d.get(), e.get(), ctx.get())) {
    return OpenSslError("crypto/rsa: arithmetic failed");
  }
  int primes = 0;
  for (const char* name : kFactors) {
    BnPtr prime = get(name);
    ERR_clear_error();
    if (!prime) break;
    ++primes;
    if (BN_is_negative(prime.get()) || BN_is_zero(prime.get()) || BN_is_one(prime.get())) {
      return errs::Error::New("crypto/rsa: invalid prime value");
    }
    if (!BN_mul(product.get(), product.get(), prime.get(), ctx.get()) ||
        !BN_sub(pm1.get(), prime.get(), BN_value_one()) ||
        !BN_mod(rem.get(), de.get(), pm1.get(), ctx.get())) {
      return OpenSslError("crypto/rsa: arithmetic failed");
    }
    if (!BN_is_one(rem.get())) return errs::Error::New("crypto/rsa: invalid exponents");
  }
  if (primes < 2) return errs::Error::New("crypto/rsa: missing prime factors");
  if (BN_cmp(product.get(), n.get()) != 0) {
    return errs::Error::New("crypto/rsa: invalid modulus");
  }
  return nullptr;
}

errs::Result<PKeyPtr> PublicKeyOf(EVP_PKEY* key) {
  if (!key) return {nullptr, errs::Error::New("x509: no key")};
  auto [der, err] = MarshalPkixPublicKey(key);
  if (err) return {nullptr, err};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!pub) return {nullptr, OpenSslError("x509: failed to derive the public key")};
  return {AdoptPKey(pub), nullptr};
}

errs::Result<std::string> MarshalPkcs1PrivateKey(EVP_PKEY* key) {
  if (!IsRsa(key)) return {"", errs::Error::New("x509: PKCS#1 needs an RSA key")};
  return Der([key](unsigned char** out) { return i2d_PrivateKey(key, out); }, "PKCS#1 key");
}

errs::Result<std::string> MarshalPkcs1PublicKey(EVP_PKEY* key) {
  if (!IsRsa(key)) return {"", errs::Error::New("x509: PKCS#1 needs an RSA key")};
  return Der([key](unsigned char** out) { return i2d_PublicKey(key, out); }, "PKCS#1 public key");
}

errs::Result<std::string> MarshalPkcs8PrivateKey(EVP_PKEY* key) {
  if (!key) return {"", errs::Error::New("x509: no key")};
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {"", OpenSslError("x509: failed to marshal PKCS#8 key")};
  auto out =
      Der([info](unsigned char** o) { return i2d_PKCS8_PRIV_KEY_INFO(info, o); }, "PKCS#8 key");
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

errs::Result<std::string> MarshalPkixPublicKey(EVP_PKEY* key) {
  if (!key) return {"", errs::Error::New("x509: no key")};
  return Der([key](unsigned char** out) { return i2d_PUBKEY(key, out); }, "public key");
}

std::string EncodePem(std::string_view type, std::string_view der, std::string_view headers) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string name(type), header(headers);
  if (!header.empty() && header.back() != '\n') header.push_back('\n');
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), header.c_str(),
                            reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return "";
  }
  return BioText(bio.get());
}

std::string Base64Encode(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    std::string_view q = text.substr(i, 4);
    // Only the last quartet may end in "=" or "==".
    size_t pad = 0;
    if (i + 4 == text.size()) pad = q[3] != '=' ? 0 : q[2] != '=' ? 1 : 2;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? value(q[k]) : 0;
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // Bits past the last byte must be zero (one encoding per byte string).
    if ((pad == 1 && (acc & 0xff) != 0) || (pad == 2 && (acc & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    ERR_clear_error();
    return "";
  }
  return BioText(bio.get());
}

}  // namespace pillarwell::base::crypto
