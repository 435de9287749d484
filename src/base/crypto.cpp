#include "base/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace pillarwell::base::crypto {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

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
    out =
        PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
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

std::pair<X509Ptr, errs::Error> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return {nullptr, OpenSslError("x509: malformed certificate")};
  X509Ptr cert = AdoptX509(x);
  if (p != end) return {nullptr, errs::Error::New("x509: trailing data")};
  return {cert, nullptr};
}

std::pair<PKeyPtr, errs::Error> ParsePkcs1PrivateKey(std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return {nullptr, OpenSslError("x509: no PKCS#1 decoder")};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || !pkey) {
    if (pkey) EVP_PKEY_free(pkey);
    return {nullptr, OpenSslError("x509: failed to parse private key as PKCS#1")};
  }
  PKeyPtr key = AdoptPKey(pkey);
  ERR_clear_error();
  if (left != 0) return {nullptr, errs::Error::New("x509: trailing data after PKCS#1 key")};
  return {key, nullptr};
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    ERR_clear_error();
    return "";
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace pillarwell::base::crypto
