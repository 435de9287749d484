// crypto: small RAII helpers over OpenSSL 3 — PEM decoding and encoding, parsing and
// marshalling of DER certificates and keys (PKCS#1, SEC 1, PKCS#8, PKIX), base64. Failures
// come back as errors carrying OpenSSL's reason; the OpenSSL error queue is always left
// empty.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base::crypto {

// Shared owners of OpenSSL objects (freed with X509_free / EVP_PKEY_free).
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

X509Ptr AdoptX509(X509* x);
PKeyPtr AdoptPKey(EVP_PKEY* k);

struct PemBlock {
  std::string type;   // the word(s) after "-----BEGIN ", e.g. "CERTIFICATE"
  std::string bytes;  // the decoded body (DER)
  // The block's header lines ("Name: value", each ended by "\n"), up to the first line
  // without a colon; usually empty.
  std::string headers;
};

// The first PEM block of `text` (text before it is skipped), or nullopt when there is none
// or it does not decode. `rest`, when given, receives the text after the block.
std::optional<PemBlock> DecodePem(std::string_view text, std::string* rest = nullptr);

// The PEM text of one block: BEGIN line, `headers` (as PemBlock keeps them) and a blank line
// when there are any, the base64 body in 64-column lines, END line; ends with "\n".
std::string EncodePem(std::string_view type, std::string_view der, std::string_view headers = {});

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) and its strict decoder,
// which refuses anything else, non-zero padding bits included (nullopt).
std::string Base64Encode(std::string_view raw);
std::optional<std::string> Base64Decode(std::string_view text);

// Parses one DER X.509 certificate; trailing bytes are an error.
errs::Result<X509Ptr> ParseCertificate(std::string_view der);

// Parses a DER RSA private key in PKCS#1 form ("RSA PRIVATE KEY"); other forms are errors.
errs::Result<PKeyPtr> ParsePkcs1PrivateKey(std::string_view der);

// Parses a DER EC private key in SEC 1 form ("EC PRIVATE KEY"); the public point is
// derived when the structure omits it.
errs::Result<PKeyPtr> ParseSec1PrivateKey(std::string_view der);

// Parses a DER PKCS#8 PrivateKeyInfo ("PRIVATE KEY"), unencrypted, of any algorithm OpenSSL
// knows; callers check the type.
errs::Result<PKeyPtr> ParsePkcs8PrivateKey(std::string_view der);

// Checks an RSA private key for consistency: 2 <= e < 2^31, every prime factor above 1,
// their product n, and d * e = 1 modulo (factor - 1) for each. Arithmetic only (no
// primality test), so it is cheap enough for every use of a stored key.
errs::Error ValidateRsaKey(EVP_PKEY* key);

// The public half of a key as a key of its own (no private material).
errs::Result<PKeyPtr> PublicKeyOf(EVP_PKEY* key);

// DER encodings of a key: PKCS#1 RSAPrivateKey / RSAPublicKey (RSA keys only), PKCS#8
// PrivateKeyInfo (unencrypted), PKIX SubjectPublicKeyInfo.
errs::Result<std::string> MarshalPkcs1PrivateKey(EVP_PKEY* key);
errs::Result<std::string> MarshalPkcs1PublicKey(EVP_PKEY* key);
errs::Result<std::string> MarshalPkcs8PrivateKey(EVP_PKEY* key);
errs::Result<std::string> MarshalPkixPublicKey(EVP_PKEY* key);

// The PEM text of a certificate.
std::string CertificatePem(X509* cert);

// An error "<what>: <OpenSSL's reasons>", emptying OpenSSL's error queue.
errs::Error OpenSslError(std::string_view what);

}  // namespace pillarwell::base::crypto
