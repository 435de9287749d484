// SaltPrivateKey and SaltKeypair: the Salt minion key pair of a minion's secret record, and
// the RSA key operations on PEM text that the certificate record shares.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/gojson.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {

// Operations on the PEM text of an RSA private key. Only the first PEM block counts; it is
// parsed as PKCS#1 (whatever its type line says) and checked for consistency. Text without
// a PEM block gives errs::ErrInvalidKey.
errs::Result<base::crypto::PKeyPtr> RsaPemPrivate(std::string_view pem);
// The public half of that key (no private material).
errs::Result<base::crypto::PKeyPtr> RsaPemPublic(std::string_view pem);
// Whole bytes of the modulus times 8 (a 4096-bit key gives 4096, a 4095-bit one too).
errs::Result<int> RsaPemKeySize(std::string_view pem);
// The public key as PKIX "PUBLIC KEY" PEM, without trailing line break.
errs::Result<std::string> RsaPemPublicPem(std::string_view pem);

// The PEM text of an RSA private key in PKCS#1 ("RSA PRIVATE KEY"), no trailing newline.
struct SaltPrivateKey {
  std::string Text;

  errs::Result<base::crypto::PKeyPtr> GetNativePrivate() const;
  errs::Result<base::crypto::PKeyPtr> GetNativePublic() const;
  errs::Result<int> GetPrivateKeySize() const;
  errs::Result<std::string> GetPemPublic() const;

  friend bool operator==(const SaltPrivateKey&, const SaltPrivateKey&) = default;
};

// The minion's Salt key pair: the private key and its public half as PKIX "PUBLIC KEY" PEM
// (trimmed).
struct SaltKeypair {
  SaltPrivateKey Private;
  std::string Public;

  friend bool operator==(const SaltKeypair&, const SaltKeypair&) = default;
};

// A JSON string.
void WriteJson(base::gojson::Writer& w, const SaltPrivateKey& v);
// Reads a JSON string, trimmed of surrounding white space; an empty text (or null) leaves
// `out` unchanged; any other JSON type is an error.
errs::Error FromJson(const nlohmann::json& j, SaltPrivateKey& out);
// {"private": ..., "public": ...}
void WriteJson(base::gojson::Writer& w, const SaltKeypair& v);
// Reads the object form; absent or null members leave their field unchanged, "public" is
// trimmed.
errs::Error FromJson(const nlohmann::json& j, SaltKeypair& out);

// Generates an RSA key of `bits` from the cryptographic random source and checks it.
// Production uses 4096 bits: CPU-heavy (seconds), callers Offload it.
errs::Result<base::crypto::PKeyPtr> GenerateRsaKey(int bits);
// The Salt key pair form of an RSA key: PKCS#1 "RSA PRIVATE KEY" PEM without trailing
// white space, and the PKIX public key PEM derived from that text.
errs::Result<SaltKeypair> EncodeMinionKeypair(const base::crypto::PKeyPtr& key);
// GenerateRsaKey followed by EncodeMinionKeypair.
errs::Result<SaltKeypair> NewMinionKeypair(int bits);

// `s` without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);

}  // namespace pillarwell::datasources::vault
