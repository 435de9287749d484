/*
 * Parses, checks, generates and encodes RSA private keys kept as PEM text, and reads and writes
 * them as JSON. The text is the only state: RsaPemPrivate parses and checks it anew for each
 * question, and the other operations pass its error on unchanged. New pairs go the other way, from
 * a generated key to PEM, and the public half is then derived from that finished text. The JSON
 * readers leave a field alone when its value is null or absent, so they can be applied to a record
 * that already holds values.
 */
#include "datasources/vault/salt_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "base/strings.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {

namespace crypto = base::crypto;

std::string TrimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

errs::Result<crypto::PKeyPtr> RsaPemPrivate(std::string_view pem) {
  auto block = crypto::DecodePem(pem);
  if (!block) return {nullptr, errs::ErrInvalidKey};
  auto [key, err] = crypto::ParsePkcs1PrivateKey(block->bytes);
  if (err) return {nullptr, err};
  // Parsing only proves the encoding; a key whose numbers do not fit together is turned away here
  // and never reaches a caller.
  if (auto verr = crypto::ValidateRsaKey(key.get())) return {nullptr, verr};
  return {key, nullptr};
}

errs::Result<crypto::PKeyPtr> RsaPemPublic(std::string_view pem) {
  auto [key, err] = RsaPemPrivate(pem);
  if (err) return {nullptr, err};
  auto [pub, perr] = crypto::PublicKeyOf(key.get());
  return {std::move(pub), std::move(perr)};
}

errs::Result<int> RsaPemKeySize(std::string_view pem) {
  auto [key, err] = RsaPemPrivate(pem);
  if (err) return {0, err};
  // Starting from null makes OpenSSL allocate the number, so it has to be freed below.
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 || !n) {
    return {0, crypto::OpenSslError("crypto/rsa: key has no modulus")};
  }
  // Rounds up to whole bytes: a 2041-bit modulus takes 256 bytes and gives 2048, a 2040-bit one
  // takes 255 and gives 2040.
  int bytes = BN_num_bytes(n);
  BN_free(n);
  return {bytes * 8, nullptr};
}

errs::Result<std::string> RsaPemPublicPem(std::string_view pem) {
  auto [key, err] = RsaPemPrivate(pem);
  if (err) return {"", err};
  auto [der, merr] = crypto::MarshalPkixPublicKey(key.get());
  if (merr) return {"", merr};
  return {TrimSpace(crypto::EncodePem("PUBLIC KEY", der)), nullptr};
}

errs::Result<crypto::PKeyPtr> SaltPrivateKey::GetNativePrivate() const {
  return RsaPemPrivate(Text);
}
errs::Result<crypto::PKeyPtr> SaltPrivateKey::GetNativePublic() const { return RsaPemPublic(Text); }
errs::Result<int> SaltPrivateKey::GetPrivateKeySize() const { return RsaPemKeySize(Text); }
errs::Result<std::string> SaltPrivateKey::GetPemPublic() const { return RsaPemPublicPem(Text); }

void WriteJson(base::gojson::Writer& w, const SaltPrivateKey& v) { w.String(v.Text); }

errs::Error FromJson(const nlohmann::json& j, SaltPrivateKey& out) {
  if (j.is_null()) return nullptr;
  if (!j.is_string()) {
    return errs::Error::New(std::string("cannot read SaltPrivateKey: expected string, got ") +
                            j.type_name());
  }
  std::string text = TrimSpace(j.get_ref<const std::string&>());
  // Text of nothing but white space is empty after trimming and so keeps the key already in `out`.
  if (!text.empty()) out.Text = std::move(text);
  return nullptr;
}

void WriteJson(base::gojson::Writer& w, const SaltKeypair& v) {
  w.BeginObject();
  w.Key("private");
  WriteJson(w, v.Private);
  w.Key("public").String(v.Public);
  w.EndObject();
}

errs::Error FromJson(const nlohmann::json& j, SaltKeypair& out) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) {
    return errs::Error::New(std::string("cannot read SaltKeypair: expected object, got ") +
                            j.type_name());
  }
  if (auto it = j.find("private"); it != j.end()) {
    // The private key is taken over before "public" is looked at, so an error from the latter can
    // leave `out` with a new private key and the old public one.
    if (auto err = FromJson(*it, out.Private)) return err;
  }
  if (auto it = j.find("public"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return errs::Error::New(
          std::string("cannot read \"public\" of SaltKeypair: expected string, got ") +
          it->type_name());
    }
    // Unlike the private key, an empty string does replace the old value here; only null or an
    // absent member keeps it.
    out.Public = TrimSpace(it->get_ref<const std::string&>());
  }
  return nullptr;
}

errs::Result<crypto::PKeyPtr> GenerateRsaKey(int bits) {
  // Both limits are allowed themselves. The test comes before the cast to size_t below, which
  // would turn a negative number into a huge one.
  if (bits < 512 || bits > 16384) {
    return {nullptr, errs::Error::New("crypto/rsa: unsupported key size " + std::to_string(bits))};
  }
  // The size is a variadic argument that OpenSSL reads as size_t for RSA, so the cast is needed: a
  // plain int would be passed with the wrong type.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!raw) return {nullptr, crypto::OpenSslError("crypto/rsa: key generation failed")};
  // Owned from here on, so a failed check below frees the key.
  crypto::PKeyPtr key = crypto::AdoptPKey(raw);
  if (auto err = crypto::ValidateRsaKey(key.get())) return {nullptr, err};
  return {key, nullptr};
}

errs::Result<SaltKeypair> EncodeMinionKeypair(const crypto::PKeyPtr& key) {
  auto [der, err] = crypto::MarshalPkcs1PrivateKey(key.get());
  if (err) return {SaltKeypair{}, err};
  std::string pem = crypto::EncodePem("RSA PRIVATE KEY", der);
  // The DER copy of the private key is wiped once the PEM text exists; an error from GetPemPublic
  // further down then leaves no such copy behind.
  OPENSSL_cleanse(der.data(), der.size());
  // Trailing white space only: the text starts with the BEGIN line anyway.
  while (!pem.empty() &&
         std::string_view(" \t\n\v\f\r").find(pem.back()) != std::string_view::npos) {
    pem.pop_back();
  }
  SaltPrivateKey priv{std::move(pem)};
  // Parses the finished text again, so text that could not be read back as a valid key fails here
  // instead of being returned.
  auto [pub, perr] = priv.GetPemPublic();
  if (perr) return {SaltKeypair{}, perr};
  return {SaltKeypair{std::move(priv), std::move(pub)}, nullptr};
}

errs::Result<SaltKeypair> NewMinionKeypair(int bits) {
  auto [key, err] = GenerateRsaKey(bits);
  if (err) return {SaltKeypair{}, err};
  return EncodeMinionKeypair(key);
}

}  // namespace pillarwell::datasources::vault
