// crypto: small RAII helpers over OpenSSL 3 — PEM decoding and parsing of DER
// certificates and keys. Failures come back as errors carrying OpenSSL's reason; the
// OpenSSL error queue is always left empty.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"

namespace pillarwell::base::crypto {

// Shared owners of OpenSSL objects (freed with X509_free / EVP_PKEY_free).
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

X509Ptr AdoptX509(X509* x);
PKeyPtr AdoptPKey(EVP_PKEY* k);

struct PemBlock {
  std::string type;   // the word(s) after "-----BEGIN ", e.g. "CERTIFICATE"
  std::string bytes;  // the decoded body (DER)
};

// The first PEM block of `text` (text before it is skipped), or nullopt when there is none
// or it does not decode. `rest`, when given, receives the text after the block.
std::optional<PemBlock> DecodePem(std::string_view text, std::string* rest = nullptr);

// Parses one DER X.509 certificate; trailing bytes are an error.
std::pair<X509Ptr, errs::Error> ParseCertificate(std::string_view der);

// Parses a DER RSA private key in PKCS#1 form ("RSA PRIVATE KEY"); other forms are errors.
std::pair<PKeyPtr, errs::Error> ParsePkcs1PrivateKey(std::string_view der);

// The PEM text of a certificate.
std::string CertificatePem(X509* cert);

// An error "<what>: <OpenSSL's reasons>", emptying OpenSSL's error queue.
errs::Error OpenSslError(std::string_view what);

}  // namespace pillarwell::base::crypto
