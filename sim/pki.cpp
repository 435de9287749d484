/*
 * Builds a small in-memory certificate authority with OpenSSL and issues leaf certificates from
 * it. CertAuthority::Create makes a self-signed root, then an intermediate signed by the root, and
 * Issue uses the intermediate's key to sign leaves. Root, intermediate and leaves go through
 * MakeCert, which sets the serial, names, validity and extensions before signing. MakeCert, Issue
 * and ParseCsr return an error text that is empty on success, while GenerateKey and Create return
 * null and fill err. The remaining functions generate keys, turn keys and certificates into PEM or
 * base64 DER, and read certificate requests.
 */
#include "pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "util.hpp"

namespace pillarwell::sim {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct ReqFree {
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};

// Appends the oldest queued OpenSSL error to what, then empties the queue so that leftovers from
// this failure are not reported as the cause of a later one.
std::string OpensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return what + (code ? std::string(": ") + buf : std::string());
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  // BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text must be copied out
  // while the BIO is still alive. The length is explicit because the data may be binary DER and
  // has no terminator.
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string CertPem(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  return BioText(b.get());
}

// 20 random bytes with the top bit clear (a positive serial, like Vault's).
std::string NewSerialBytes() {
  std::string raw = RandomBytes(20);
  raw[0] = static_cast<char>(static_cast<unsigned char>(raw[0]) & 0x7f);
  // A zero first byte would be dropped from the encoded integer, which would then be shorter than
  // the text from SerialText. For example, a random 0x80 is masked to 0x00 and becomes 0x01, so
  // the serial keeps its full 20 bytes.
  if (raw[0] == 0) raw[0] = 0x01;
  return raw;
}

// Writes two lowercase hex digits per byte with colons between, so bytes 0x0a 0xff become "0a:ff".
std::string SerialText(const std::string& raw) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool SetSerial(X509* x, const std::string& raw) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()),
                         static_cast<int>(raw.size()), nullptr);
  if (!bn) return false;
  // X509_get_serialNumber returns the certificate's internal integer, which is overwritten in
  // place. Only the temporary BIGNUM needs freeing.
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

bool AddEntries(X509_NAME* name, const char* field, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    // Empty values are skipped, so callers can pass optional subject fields straight through and
    // get no entry for them.
    if (v.empty()) continue;
    // The arguments -1, -1, 0 mean: measure the string up to its terminator, append at the end,
    // and start a new name component. Repeated values therefore stay separate and keep their
    // order.
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0)) {
      return false;
    }
  }
  return true;
}

// Builds one extension from OpenSSL's configuration-style text, such as "critical,CA:FALSE". The
// context gives it both certificates, because the key identifier extensions are computed from them
// and not from the text alone.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so this one is freed whether or not the add succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

const EVP_MD* DigestFor(EVP_PKEY* key) {
  // Ed25519 does its own hashing and X509_sign requires a null digest for it. The other key types
  // sign over SHA-256.
  return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// Builds and signs a certificate. `issuer`/`issuer_key` null means self-signed.
std::string MakeCert(EVP_PKEY* subject_key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuer_key,
                     int64_t not_before, int64_t not_after, bool is_ca, int path_len,
                     const std::vector<std::pair<int, std::string>>& extra_exts, X509Ptr* out,
                     std::string* serial_text) {
  X509Ptr x(X509_new());
  if (!x) return OpensslError("X509_new");
  // Version numbers are zero-based in X.509, so 2 means v3, the version that permits extensions.
  X509_set_version(x.get(), 2);
  std::string serial = NewSerialBytes();
  if (!SetSerial(x.get(), serial)) return OpensslError("serial");
  *serial_text = SerialText(serial);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(not_after));
  if (X509_set_pubkey(x.get(), subject_key) != 1) return OpensslError("X509_set_pubkey");
  // A self-signed certificate acts as its own issuer when the extensions are built.
  X509* issuer_cert = issuer ? issuer : x.get();
  if (is_ca) {
    std::string bc = "critical,CA:TRUE";
    // A negative path_len leaves the chain depth unlimited, while 0 lets this CA sign leaves but
    // no further CAs.
    if (path_len >= 0) bc += ",pathlen:" + std::to_string(path_len);
    if (!AddExt(x.get(), issuer_cert, NID_basic_constraints, bc) ||
        !AddExt(x.get(), issuer_cert, NID_key_usage,
                "critical,keyCertSign,cRLSign,digitalSignature")) {
      return OpensslError("CA extensions");
    }
  } else if (!AddExt(x.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE")) {
    return OpensslError("basicConstraints");
  }
  // "hash" digests the certificate's public key, so X509_set_pubkey has to come first.
  if (!AddExt(x.get(), issuer_cert, NID_subject_key_identifier, "hash")) {
    return OpensslError("subjectKeyIdentifier");
  }
  // "keyid:always" copies the issuer's subject key identifier and fails if there is none, so the
  // issuer must be a finished certificate. Self-signed certificates skip this extension.
  if (issuer && !AddExt(x.get(), issuer_cert, NID_authority_key_identifier, "keyid:always")) {
    return OpensslError("authorityKeyIdentifier");
  }
  for (const auto& [nid, value] : extra_exts) {
    if (!AddExt(x.get(), issuer_cert, nid, value)) {
      return OpensslError("extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
    }
  }
  EVP_PKEY* signer = issuer_key ? issuer_key : subject_key;
  // Signing comes last because the signature covers all the fields above; a change after this
  // point would invalidate it. out is assigned only on success, whereas serial_text is already set
  // by then.
  if (X509_sign(x.get(), signer, DigestFor(signer)) <= 0) return OpensslError("X509_sign");
  *out = std::move(x);
  return {};
}

}  // namespace

// Wraps the OpenSSL pointer so that the class can hold certificates through a type defined only
// here.
struct CertAuthority::X509Holder {
  X509Ptr cert;
};

// Returns null with err set on failure and leaves err untouched on success. A bits value of 0
// picks the default, RSA 2048 or P-256, and Ed25519 ignores bits because its size is fixed.
Pkey GenerateKey(const std::string& key_type, int bits, std::string* err) {
  EVP_PKEY* key = nullptr;
  if (key_type == "rsa") {
    if (bits == 0) bits = 2048;
    if (bits < 1024 || bits > 8192) {
      *err = "unsupported RSA key size " + std::to_string(bits);
      return nullptr;
    }
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is required; a
    // plain int could be misread.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  } else if (key_type == "ec") {
    const char* curve = nullptr;
    switch (bits == 0 ? 256 : bits) {
      case 224:
        curve = "P-224";
        break;
      case 256:
        curve = "P-256";
        break;
      case 384:
        curve = "P-384";
        break;
      // The largest curve really is 521 bits, so a request for 512 falls through to the error.
      case 521:
        curve = "P-521";
        break;
      default:
        *err = "unsupported EC key size " + std::to_string(bits);
        return nullptr;
    }
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else if (key_type == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    *err = "unknown key type " + key_type;
    return nullptr;
  }
  if (!key) *err = OpensslError("key generation");
  return Pkey(key);
}

std::string KeyTypeName(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "rsa";
    case EVP_PKEY_EC:
      return "ec";
    case EVP_PKEY_ED25519:
      return "ed25519";
    default:
      return "unknown";
  }
}

std::string PrivateKeyPem(EVP_PKEY* key, bool pkcs8) {
  Bio b(BIO_new(BIO_s_mem()));
  // Ed25519 has no traditional encoding, so it is written as PKCS#8 even when pkcs8 is false. The
  // null cipher in both calls leaves the key unencrypted.
  if (pkcs8 || EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return BioText(b.get());
}

std::string Base64(const std::string& raw) {
  // Each started group of 3 bytes becomes 4 characters, plus one byte for the terminator
  // EVP_EncodeBlock writes. For 5 input bytes that is 4 * 2 + 1 = 9; the call returns 8, and the
  // resize drops the terminator.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string PrivateKeyDerBase64(EVP_PKEY* key, bool pkcs8) {
  Bio b(BIO_new(BIO_s_mem()));
  if (pkcs8 || EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    i2d_PKCS8PrivateKey_bio(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    unsigned char* der = nullptr;
    // With der null, i2d_PrivateKey allocates the buffer itself, so it must be released with
    // OPENSSL_free once copied.
    int len = i2d_PrivateKey(key, &der);
    if (len <= 0) return {};
    std::string raw(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return Base64(raw);
  }
  return Base64(BioText(b.get()));
}

// Returns an empty string when the PEM does not parse. The error queue is cleared then, so the
// failure does not show up in a later OpensslError text.
std::string CertPemToDerBase64(const std::string& pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!x) {
    ERR_clear_error();
    return {};
  }
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return {};
  std::string raw(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return Base64(raw);
}

std::string ParseCsr(const std::string& pem, CertRequestInfo* out) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509_REQ, ReqFree> req(
      PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) {
    ERR_clear_error();
    return "certificate request could not be parsed";
  }
  EVP_PKEY* pub = X509_REQ_get_pubkey(req.get());
  if (!pub) return OpensslError("certificate request has no public key");
  // X509_REQ_get_pubkey returns an owned reference. Handing it to out at once frees it on all
  // later paths, but also means out holds the key even when the signature check below fails.
  out->public_key.reset(pub);
  // The request is signed with its own key, so this check shows that the requester holds the
  // matching private key.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return "certificate request signature is invalid";
  }
  X509_NAME* subj = X509_REQ_get_subject_name(req.get());
  // Starting from -1 finds the first common name; further ones are ignored, and a request without
  // one leaves common_name unchanged.
  int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len >= 0) {
      out->common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  if (exts) {
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        // Copies by stored length, since these strings may hold binary data such as raw IP address
        // bytes.
        auto text = [](ASN1_STRING* s) {
          return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
        };
        switch (gn->type) {
          case GEN_DNS:
            out->dns_names.push_back(text(gn->d.dNSName));
            break;
          case GEN_EMAIL:
            out->emails.push_back(text(gn->d.rfc822Name));
            break;
          case GEN_URI:
            out->uris.push_back(text(gn->d.uniformResourceIdentifier));
            break;
          case GEN_IPADD: {
            std::string raw = text(gn->d.iPAddress);
            char buf[64] = {0};
            if (raw.size() == 4) {
              // The unsigned casts prevent sign extension; without them byte 192 would be negative
              // as a char and print as a huge number.
              snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned char>(raw[0]),
                       static_cast<unsigned char>(raw[1]), static_cast<unsigned char>(raw[2]),
                       static_cast<unsigned char>(raw[3]));
              out->ip_addresses.push_back(buf);
            } else if (raw.size() == 16) {
              // Back to the usual colon form: eight groups of two bytes.
              std::string addr;
              // Joins each byte pair, high byte first, and prints it without leading zeros: 0x0d
              // 0xb8 gives "db8". Runs of zero groups are not shortened to "::". Addresses that
              // are neither 4 nor 16 bytes long are dropped.
              for (size_t k = 0; k < 16; k += 2) {
                if (!addr.empty()) addr.push_back(':');
                char grp[16];
                snprintf(grp, sizeof grp, "%x",
                         (static_cast<unsigned char>(raw[k]) << 8) |
                             static_cast<unsigned char>(raw[k + 1]));
                addr += grp;
              }
              out->ip_addresses.push_back(addr);
            }
            break;
          }
          default:
            break;
        }
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  return {};
}

std::unique_ptr<CertAuthority> CertAuthority::Create(const std::string& common_name_base,
                                                     const std::string& ca_key, std::string* err) {
  std::unique_ptr<CertAuthority> ca(new CertAuthority());
  // Any ca_key other than "rsa" selects EC, and both CA keys use the same type.
  std::string type = ca_key == "rsa" ? "rsa" : "ec";
  ca->root_key_ = GenerateKey(type, type == "rsa" ? 2048 : 256, err);
  if (!ca->root_key_) return nullptr;
  ca->intermediate_key_ = GenerateKey(type, type == "rsa" ? 2048 : 256, err);
  if (!ca->intermediate_key_) return nullptr;
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t year = 365LL * 86400;

  X509_NAME* root_name = X509_NAME_new();
  AddEntries(root_name, "O", {"Pillarwell Simulator"});
  AddEntries(root_name, "CN", {common_name_base + " Root CA"});
  // The validity starts an hour in the past, so a peer whose clock runs slightly behind still
  // accepts the certificate.
  ca->root_ = std::make_unique<X509Holder>();
  *err = MakeCert(ca->root_key_.get(), root_name, nullptr, nullptr, now - 3600, now + 10 * year,
                  true, -1, {}, &ca->root_->cert, &ca->root_serial_);
  // The certificate keeps its own copy of the name, so it can be freed before the result is
  // checked.
  X509_NAME_free(root_name);
  if (!err->empty()) return nullptr;

  X509_NAME* int_name = X509_NAME_new();
  AddEntries(int_name, "O", {"Pillarwell Simulator"});
  AddEntries(int_name, "CN", {common_name_base + " Intermediate CA"});
  // Needs the finished root, whose subject and key identifier are copied into this certificate.
  // The path length of 0 passed below limits the intermediate to signing leaves.
  ca->intermediate_ = std::make_unique<X509Holder>();
  ca->intermediate_not_after_ = now + 5 * year;
  *err = MakeCert(ca->intermediate_key_.get(), int_name, ca->root_->cert.get(), ca->root_key_.get(),
                  now - 3600, ca->intermediate_not_after_, true, 0, {}, &ca->intermediate_->cert,
                  &ca->intermediate_serial_);
  X509_NAME_free(int_name);
  if (!err->empty()) return nullptr;
  ca->root_pem_ = CertPem(ca->root_->cert.get());
  ca->intermediate_pem_ = CertPem(ca->intermediate_->cert.get());
  return ca;
}

// Defined here because destroying the holders needs the complete X509Holder type.
CertAuthority::~CertAuthority() = default;

// Signs a leaf for subject_key with the intermediate. out->pem holds the leaf alone, without the
// chain, and is filled only on success.
std::string CertAuthority::Issue(EVP_PKEY* subject_key, const IssueParams& p,
                                 IssuedCert* out) const {
  X509_NAME* name = X509_NAME_new();
  bool ok = AddEntries(name, "C", p.country) && AddEntries(name, "ST", p.province) &&
            AddEntries(name, "L", p.locality) && AddEntries(name, "O", p.organization) &&
            AddEntries(name, "OU", p.ou) && AddEntries(name, "CN", {p.common_name});
  if (!ok) {
    X509_NAME_free(name);
    return OpensslError("subject");
  }
  std::vector<std::pair<int, std::string>> exts;
  bool rsa = EVP_PKEY_get_base_id(subject_key) == EVP_PKEY_RSA;
  // keyEncipherment is listed only for RSA, since EC and Ed25519 keys cannot encrypt a session key
  // directly.
  exts.emplace_back(NID_key_usage, rsa ? "critical,digitalSignature,keyEncipherment,keyAgreement"
                                       : "critical,digitalSignature,keyAgreement");
  std::string eku;
  if (p.server_flag) eku = "serverAuth";
  // With both flags set this gives "serverAuth,clientAuth"; with neither, the extension is left
  // out.
  if (p.client_flag) eku += std::string(eku.empty() ? "" : ",") + "clientAuth";
  if (!eku.empty()) exts.emplace_back(NID_ext_key_usage, eku);
  std::string san;
  auto add_san = [&san](const std::string& kind, const std::string& v) {
    if (v.empty()) return;
    if (!san.empty()) san += ",";
    san += kind + ":" + v;
  };
  for (const auto& d : p.dns_names) add_san("DNS", d);
  for (const auto& e : p.emails) add_san("email", e);
  for (const auto& i : p.ip_addresses) add_san("IP", i);
  for (const auto& u : p.uris) add_san("URI", u);
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);

  X509Ptr leaf;
  std::string err =
      MakeCert(subject_key, name, intermediate_->cert.get(), intermediate_key_.get(),
               p.not_before_unix, p.not_after_unix, false, -1, exts, &leaf, &out->serial);
  X509_NAME_free(name);
  if (!err.empty()) return err;
  out->pem = CertPem(leaf.get());
  out->not_after_unix = p.not_after_unix;
  return {};
}

}  // namespace pillarwell::sim
