// Certificate renewal: the request built from an existing certificate and key, the PKI
// realm and role it goes to, and the body of the sign call.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>

#include "base/netaddr.hpp"
#include "base/strings.hpp"
#include "datasources/vault/cert.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {
namespace {

namespace crypto = base::crypto;

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};

// Copies by length, not up to a NUL, and converts nothing, so it also serves for the raw octets of
// an IP address in ReadAltNames. The string must not be null.
std::string Asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The values of one attribute of a name, in order, as UTF-8.
std::vector<std::string> NameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (len >= 0) {
      out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  // Empties OpenSSL's error queue, so that a value skipped here does not show up in a later
  // OpenSslError message.
  ERR_clear_error();
  return out;
}

// Null when the extension is absent, repeated or unreadable; both callers treat all three as
// having no alternative names.
NamesPtr SubjectAltNames(X509* cert) {
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  return names;
}

// The alternative names of a certificate by kind, in the order the certificate lists them.
struct AltNames {
  std::vector<std::string> dns, emails, ips, uris;
};

AltNames ReadAltNames(X509* cert) {
  AltNames out;
  NamesPtr names = SubjectAltNames(cert);
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    switch (gn->type) {
      case GEN_DNS:
        out.dns.push_back(Asn1Text(gn->d.dNSName));
        break;
      case GEN_EMAIL:
        out.emails.push_back(Asn1Text(gn->d.rfc822Name));
        break;
      case GEN_URI:
        out.uris.push_back(Asn1Text(gn->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        std::string raw = Asn1Text(gn->d.iPAddress);
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (raw.size() == 16 && std::memcmp(raw.data(), kMapped, sizeof kMapped) == 0) {
          raw = raw.substr(12);  // an IPv4 address in IPv6 form prints as IPv4
        }
        if (raw.size() == 4) {
          uint32_t v = 0;
          // Bytes are read as unsigned, high byte first: 10, 0, 0, 5 gives 0x0A000005. As a signed
          // char, 192 would be negative and spoil the upper bits.
          for (unsigned char c : raw) v = (v << 8) | c;
          out.ips.push_back(base::netaddr::IP::V4(v).String());
        } else if (raw.size() == 16) {
          std::array<uint8_t, 16> b{};
          std::memcpy(b.data(), raw.data(), 16);
          out.ips.push_back(base::netaddr::IP::V6(b).String());
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// The digest of a request signed by `key` that mirrors the certificate's signature: its
// hash with the key's own algorithm. Ed25519 signs without a separate digest.
const EVP_MD* RequestDigest(X509* cert, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  // X509_REQ_sign needs a null digest with these keys; naming one would make it fail.
  if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) return nullptr;
  int md_nid = NID_undef, pk_nid = NID_undef;
  // Splits the signature algorithm into hash and key type: ecdsa-with-SHA384 gives SHA-384, used
  // here even when the key is RSA. Where no hash can be told, as for RSA-PSS, the default SHA-256
  // applies.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md_nid, &pk_nid) != 1) {
    md_nid = NID_undef;
  }
  switch (md_nid) {
    case NID_sha1:
      return EVP_sha1();
    case NID_sha224:
      return EVP_sha224();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return EVP_sha256();
  }
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Builds and signs the request; "" with an error on failure.
errs::Result<std::string> BuildRequest(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return {"", crypto::OpenSslError("x509: out of memory")};
  X509_NAME* subject = X509_get_subject_name(cert);
  // Version 0 is the encoding of version 1. The public key comes from `key`, not from the
  // certificate, so the signature made below verifies against it.
  if (X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return {"", crypto::OpenSslError("x509: failed to build the certificate request")};
  }

  // One subject alternative name extension with the DNS names, e-mail addresses, IP
  // addresses and URIs of the certificate (critical when the subject is empty).
  NamesPtr copied(GENERAL_NAMES_new());
  if (!copied) return {"", crypto::OpenSslError("x509: out of memory")};
  if (NamesPtr names = SubjectAltNames(cert)) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      if (gn->type != GEN_DNS && gn->type != GEN_EMAIL && gn->type != GEN_IPADD &&
          gn->type != GEN_URI) {
        continue;
      }
      // `names` is freed after the loop, so the entry is duplicated; once pushed, `copied` owns
      // it. After a failed push it is still ours to free, and freeing null does nothing.
      GENERAL_NAME* dup = GENERAL_NAME_dup(gn);
      if (!dup || !sk_GENERAL_NAME_push(copied.get(), dup)) {
        GENERAL_NAME_free(dup);
        return {"", crypto::OpenSslError("x509: out of memory")};
      }
    }
  }
  if (sk_GENERAL_NAME_num(copied.get()) > 0) {
    STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
    int critical = X509_NAME_entry_count(subject) == 0 ? 1 : 0;
    if (X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, copied.get(), critical,
                        X509V3_ADD_DEFAULT) != 1) {
      sk_X509_EXTENSION_pop_free(raw_exts, X509_EXTENSION_free);
      return {"", crypto::OpenSslError("x509: failed to encode the alternative names")};
    }
    // X509_REQ_add_extensions encodes the list into the request without taking it over, so it
    // still has to be freed here.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(raw_exts);
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
      return {"", crypto::OpenSslError("x509: failed to add the request's extensions")};
    }
  }

  // Signed last, because the signature covers the subject, key and extensions set above. Success
  // returns the signature's length, hence the test against zero.
  if (X509_REQ_sign(req.get(), key, RequestDigest(cert, key)) <= 0) {
    return {"", crypto::OpenSslError("x509: failed to sign the certificate request")};
  }
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer, which must live until EncodePem has
  // read it through the view.
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0 || !der) {
    OPENSSL_free(der);
    return {"", crypto::OpenSslError("x509: failed to encode the certificate request")};
  }
  std::string pem = crypto::EncodePem(
      "CERTIFICATE REQUEST",
      std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return {std::move(pem), nullptr};
}

}  // namespace

// Builds the request, then reads its destination from the subject's organizational units. When the
// realm or role search fails, pem is already filled in, so check err first.
Cert::CsrResult Cert::getCsr(
    const std::map<std::string, std::vector<std::string>>& realm_roles) const {
  CsrResult out;
  if (!privKey) {
    out.err = errs::ErrMissingKey;
    return out;
  }
  if (!x509) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  auto [pem, err] = BuildRequest(x509.get(), privKey.get());
  out.pem = std::move(pem);
  out.err = std::move(err);
  if (out.err) return out;

  std::vector<std::string> units =
      NameValues(X509_get_subject_name(x509.get()), NID_organizationalUnitName);
  size_t realm_at = units.size();
  for (size_t i = 0; i < units.size(); ++i) {
    std::string lower = base::ToLower(units[i]);
    // Only the unit is lower-cased, so a key of realm_roles must be lower case to be found. The
    // first matching unit wins.
    if (realm_roles.count(lower)) {
      realm_at = i;
      out.realm = std::move(lower);
      break;
    }
  }
  if (realm_at == units.size()) {
    out.err = errs::ErrNoPkiRealm;
    return out;
  }
  const std::vector<std::string>& roles = realm_roles.at(out.realm);
  for (size_t i = 0; i < units.size(); ++i) {
    // With units Web and prod, and roles web and prod for realm prod, the unit prod is the realm
    // and is passed over. Web matches web, and the role is returned in the map's spelling.
    if (i == realm_at) continue;
    for (const auto& role : roles) {
      if (base::EqualFold(units[i], role)) {
        out.role = role;
        return out;
      }
    }
  }
  out.err = errs::ErrNoPkiRole;
  return out;
}

nlohmann::json newCsrBody(const std::string& csr_pem, const Cert& old) {
  crypto::X509Ptr cert = old.x509;
  // Falls back to the stored PEM when there is no parsed certificate. If that fails too, the body
  // carries an empty common name and no alternative names.
  if (!cert) {
    if (auto block = crypto::DecodePem(old.Certificate)) {
      cert = crypto::ParseCertificate(block->bytes).value;
    }
  }
  std::string common_name;
  AltNames alt;
  if (cert) {
    // With several common names the last one counts.
    auto cns = NameValues(X509_get_subject_name(cert.get()), NID_commonName);
    if (!cns.empty()) common_name = cns.back();
    alt = ReadAltNames(cert.get());
  }
  nlohmann::json body = nlohmann::json::object();
  body["csr"] = csr_pem;
  body["common_name"] = common_name;
  body["format"] = "pem";
  std::vector<std::string> alt_names = alt.dns;
  // Vault takes e-mail addresses in alt_names beside the DNS names, while IP addresses and URIs
  // have fields of their own.
  alt_names.insert(alt_names.end(), alt.emails.begin(), alt.emails.end());
  if (!alt_names.empty()) body["alt_names"] = Join(alt_names, ",");
  if (!alt.ips.empty()) body["ip_sans"] = Join(alt.ips, ",");
  if (!alt.uris.empty()) body["uri_sans"] = Join(alt.uris, ",");
  bool cn_in_sans = false;
  // Common name web1 with DNS names web1 and db1 gives exclude_cn_from_sans false. With db1 alone
  // it gives true, so Vault does not add a name the old certificate did not list. The comparison
  // is case-sensitive.
  for (const auto& n : alt_names) cn_in_sans = cn_in_sans || n == common_name;
  body["exclude_cn_from_sans"] = !cn_in_sans;
  return body;
}

}  // namespace pillarwell::datasources::vault
