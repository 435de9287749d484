#include "datasources/vault/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "datasources/vault/salt_keys.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {

namespace crypto = base::crypto;

errs::Result<crypto::PKeyPtr> Cert::GetNativePrivate() const { return RsaPemPrivate(Key); }
errs::Result<crypto::PKeyPtr> Cert::GetNativePublic() const { return RsaPemPublic(Key); }
errs::Result<int> Cert::GetPrivateKeySize() const { return RsaPemKeySize(Key); }
errs::Result<std::string> Cert::GetPemPublic() const { return RsaPemPublicPem(Key); }

errs::Error Cert::SetNativeKeys() {
  if (Key.empty()) return errs::ErrMissingKey;
  auto block = crypto::DecodePem(Key);
  if (!block) return errs::ErrInvalidKey;
  // Wipes the decoded key bytes however this function ends.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{block->bytes};

  crypto::PKeyPtr priv;
  errs::Error err;
  if (block->type == "EC PRIVATE KEY") {
    auto [parsed, perr] = crypto::ParseSec1PrivateKey(block->bytes);
    priv = std::move(parsed);
    err = perr;
    if (err) return err;
  } else if (block->type == "RSA PRIVATE KEY") {
    auto [parsed, perr] = crypto::ParsePkcs1PrivateKey(block->bytes);
    priv = std::move(parsed);
    err = perr;
    if (err) return err;
    if (auto verr = crypto::ValidateRsaKey(priv.get())) return verr;
  } else {
    auto [parsed, perr] = crypto::ParsePkcs8PrivateKey(block->bytes);
    priv = std::move(parsed);
    err = perr;
    if (err) return err;
    switch (EVP_PKEY_get_base_id(priv.get())) {
      case EVP_PKEY_RSA:
        if (auto verr = crypto::ValidateRsaKey(priv.get())) return verr;
        break;
      case EVP_PKEY_EC:
      case EVP_PKEY_ED25519:
      case EVP_PKEY_X25519:
        break;
      default:
        return errs::ErrInvalidKey;
    }
  }
  auto [pub, perr] = crypto::PublicKeyOf(priv.get());
  if (perr) return perr;
  privKey = priv;
  pubKey = pub;

  // Only a PKCS#1 key block gets the PKCS#1 public form.
  PubKey.clear();
  if (block->type == "RSA PRIVATE KEY") {
    auto [der, merr] = crypto::MarshalPkcs1PublicKey(priv.get());
    if (merr) return merr;
    PubKey = crypto::EncodePem("RSA PUBLIC KEY", der, block->headers);
  }

  auto [der8, err8] = crypto::MarshalPkcs8PrivateKey(priv.get());
  if (err8) return err8;
  Key8 = crypto::EncodePem("PRIVATE KEY", der8, block->headers);
  OPENSSL_cleanse(der8.data(), der8.size());

  auto [pkix, perr2] = crypto::MarshalPkixPublicKey(pub.get());
  if (perr2) return perr2;
  PubKey8 = crypto::EncodePem("PUBLIC KEY", pkix, block->headers);
  return nullptr;
}

errs::Error Cert::SetNativeCert(const std::string& pfx_password) {
  if (Certificate.empty()) return errs::ErrMissingCert;
  auto block = crypto::DecodePem(Certificate);
  if (!block) return errs::ErrMissingCert;
  auto [cert, err] = crypto::ParseCertificate(block->bytes);
  if (err) return err;
  x509 = cert;

  std::vector<std::string> issuers = Issuers.value_or(std::vector<std::string>{});
  std::vector<std::string> local{Certificate};
  local.insert(local.end(), issuers.begin(), issuers.end());
  std::vector<std::string> trust = issuers;
  trust.push_back(Root);
  std::vector<std::string> full{Certificate};
  full.insert(full.end(), trust.begin(), trust.end());
  LocalChain = std::move(local);
  TrustChain = std::move(trust);
  FullChain = std::move(full);

  PfxPassword = pfx_password;
  auto [pfx, perr] = pemToPfx(Key, Certificate, issuers, Root, pfx_password);
  if (perr) return perr;
  PFX = std::move(pfx);

  // Only an explicit extended key usage counts (no extension: neither).
  HasServer = false;
  HasClient = false;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x509.get(), NID_ext_key_usage, nullptr, nullptr));
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
      if (nid == NID_server_auth) HasServer = true;
      if (nid == NID_client_auth) HasClient = true;
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  ERR_clear_error();
  return nullptr;
}

bool Cert::IsExpired(std::chrono::system_clock::time_point now) const {
  if (!x509) return false;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x509.get()), &tm) != 1) {
    ERR_clear_error();
    return false;
  }
  auto not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  return not_after < now;
}

// ---- JSON ----

namespace {

void WriteList(base::gojson::Writer& w, std::string_view key,
               const std::optional<std::vector<std::string>>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *v) w.String(s);
  w.EndArray();
}

errs::Error KindError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return errs::Error::New("cannot read \"" + std::string(key) + "\" of Cert: expected " +
                          std::string(want) + ", got " + got.type_name());
}

// Absent or null members leave the field as it is.
errs::Error ReadStr(const nlohmann::json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return KindError(key, "string", *it);
  out = it->get<std::string>();
  return nullptr;
}

errs::Error ReadBool(const nlohmann::json& j, std::string_view key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return KindError(key, "boolean", *it);
  out = it->get<bool>();
  return nullptr;
}

errs::Error ReadList(const nlohmann::json& j, std::string_view key,
                     std::optional<std::vector<std::string>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return KindError(key, "array", *it);
  std::vector<std::string> items;
  for (const auto& e : *it) {
    if (!e.is_string()) return KindError(key, "array of strings", *it);
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return nullptr;
}

}  // namespace

void WriteJson(base::gojson::Writer& w, const Cert& v) {
  w.BeginObject();
  w.Key("has_client").Bool(v.HasClient);
  w.Key("has_server").Bool(v.HasServer);
  w.Key("key").String(v.Key);
  w.Key("key8").String(v.Key8);
  w.Key("pubkey").String(v.PubKey);
  w.Key("pubkey8").String(v.PubKey8);
  w.Key("serial").String(v.Serial);
  w.Key("cert").String(v.Certificate);
  WriteList(w, "issuer_certs", v.Issuers);
  w.Key("root_cert").String(v.Root);
  WriteList(w, "localchain_certs", v.LocalChain);
  WriteList(w, "chained_certs", v.TrustChain);
  WriteList(w, "fullchain_certs", v.FullChain);
  w.Key("pfx_bundle").String(v.PFX);
  w.Key("pfx_passwd").String(v.PfxPassword);
  w.EndObject();
}

errs::Error FromJson(const nlohmann::json& j, Cert& out) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) {
    return errs::Error::New(std::string("cannot read Cert: expected object, got ") + j.type_name());
  }
  errs::Error err;
  if ((err = ReadBool(j, "has_client", out.HasClient)) ||
      (err = ReadBool(j, "has_server", out.HasServer)) || (err = ReadStr(j, "key", out.Key)) ||
      (err = ReadStr(j, "key8", out.Key8)) || (err = ReadStr(j, "pubkey", out.PubKey)) ||
      (err = ReadStr(j, "pubkey8", out.PubKey8)) || (err = ReadStr(j, "serial", out.Serial)) ||
      (err = ReadStr(j, "cert", out.Certificate)) ||
      (err = ReadList(j, "issuer_certs", out.Issuers)) ||
      (err = ReadStr(j, "root_cert", out.Root)) ||
      (err = ReadList(j, "localchain_certs", out.LocalChain)) ||
      (err = ReadList(j, "chained_certs", out.TrustChain)) ||
      (err = ReadList(j, "fullchain_certs", out.FullChain)) ||
      (err = ReadStr(j, "pfx_bundle", out.PFX)) ||
      (err = ReadStr(j, "pfx_passwd", out.PfxPassword))) {
    return err;
  }
  return nullptr;
}

// ---- CA chain ----

ChainParts SplitChain(std::string_view text) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(kEnd, start);
    if (at == std::string_view::npos) break;
    size_t cut = at + kEnd.size();
    std::string piece = TrimSpace(text.substr(start, cut - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = cut;
  }
  ChainParts out;
  if (pieces.empty()) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  out.root = pieces.back();
  pieces.pop_back();
  out.issuers = pieces.empty() ? std::vector<std::string>{out.root} : std::move(pieces);
  return out;
}

}  // namespace pillarwell::datasources::vault
