// Renewal requests: realm and role selection, what the request carries and how it is
// signed, and the body of the sign call.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/gojson.hpp"
#include "datasources/vault/cert.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "test_pki.hpp"

namespace pillarwell::datasources::vault {
namespace {

namespace crypto = base::crypto;
using testing::DefaultLeaf;
using testing::IssueLeaf;
using testing::Pki;
using RealmRoles = std::map<std::string, std::vector<std::string>>;

// A record with parsed key and certificate (no chain needed for a request).
Cert Parsed(EVP_PKEY* key, const std::string& cert_pem) {
  Cert rec;
  rec.Key = testing::KeyPem(key, false);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) rec.Key = testing::KeyPem(key, true);
  EXPECT_FALSE(rec.SetNativeKeys());
  rec.Certificate = cert_pem;
  rec.x509 = testing::ReadCert(cert_pem);
  EXPECT_TRUE(rec.x509);
  return rec;
}

TEST(GetCsr, FindsRealmAndRoleAmongTheOrganisationalUnits) {
  struct Case {
    const char* name;
    std::vector<std::string> units;
    RealmRoles realm_roles;
    std::string realm, role;
    errs::Error err;
  };
  const Case cases[] = {
      {"role_listed_in_other_case",
       {"server", "dc1"},
       {{"dc1", {"Other", "Server"}}},
       "dc1",
       "Server",
       nullptr},
      {"realm_unit_in_upper_case",
       {"DC1", "server"},
       {{"dc1", {"Server"}}},
       "dc1",
       "Server",
       nullptr},
      {"units_order_before_role_list_order",
       {"web", "dc1", "server"},
       {{"dc1", {"server", "web"}}},
       "dc1",
       "web",
       nullptr},
      {"first_realm_unit_wins",
       {"server", "dc2", "dc1"},
       {{"dc1", {"server"}}, {"dc2", {"SERVER"}}},
       "dc2",
       "SERVER",
       nullptr},
      {"no_realm", {"server", "dc9"}, {{"dc1", {"server"}}}, "", "", errs::ErrNoPkiRealm},
      {"no_units", {}, {{"dc1", {"server"}}}, "", "", errs::ErrNoPkiRealm},
      {"no_role", {"server", "dc1"}, {{"dc1", {"client"}}}, "dc1", "", errs::ErrNoPkiRole},
      {"realm_unit_is_no_role", {"dc1"}, {{"dc1", {"dc1"}}}, "dc1", "", errs::ErrNoPkiRole},
      {"realm_without_roles", {"server", "dc1"}, {{"dc1", {}}}, "dc1", "", errs::ErrNoPkiRole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::IssueParams p = DefaultLeaf();
    p.ou = c.units;
    Cert rec = Parsed(Pki().rsa.get(), IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), p));
    Cert::CsrResult got = rec.getCsr(c.realm_roles);
    EXPECT_TRUE(got.err == c.err) << got.err.Message();
    EXPECT_EQ(got.realm, c.realm);
    EXPECT_EQ(got.role, c.role);
    EXPECT_EQ(got.pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << got.pem;
  }
}

// A certificate for `subject_key` signed by `signer` with `md`, with OUs and one DNS name.
std::string SelfMade(EVP_PKEY* subject_key, EVP_PKEY* signer, const EVP_MD* md) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  for (const char* ou : {"server", "dc1"}) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(ou), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("self.example.com"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, subject_key);
  X509_sign(x, signer, md);
  std::string pem = crypto::CertificatePem(x);
  X509_free(x);
  return TrimSpace(pem);
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

TEST(GetCsr, CopiesSubjectAndNamesAndSignsWithTheKeysOwnAlgorithm) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
    std::string cert;
    int want_sig_nid;
    bool leaf;  // a simulator leaf (DefaultLeaf names), else SelfMade
  };
  EVP_PKEY* rsa = Pki().rsa.get();
  EVP_PKEY* ec = Pki().ec.get();
  EVP_PKEY* ed = Pki().ed.get();
  const Case cases[] = {
      // The simulator's EC CA signs RSA leaves: ecdsa-with-SHA256 certificate, RSA key.
      {"rsa_leaf_of_ec_ca", rsa, IssueLeaf(*Pki().ec_ca, rsa, DefaultLeaf()),
       NID_sha256WithRSAEncryption, true},
      {"rsa_leaf_of_rsa_ca", rsa, IssueLeaf(*Pki().rsa_ca, rsa, DefaultLeaf()),
       NID_sha256WithRSAEncryption, true},
      {"ec_leaf_of_rsa_ca", ec, IssueLeaf(*Pki().rsa_ca, ec, DefaultLeaf()), NID_ecdsa_with_SHA256,
       true},
      {"ed25519_leaf", ed, IssueLeaf(*Pki().ec_ca, ed, DefaultLeaf()), NID_ED25519, true},
      {"sha384_rsa_certificate", rsa, SelfMade(rsa, rsa, EVP_sha384()), NID_sha384WithRSAEncryption,
       false},
      {"sha384_ec_certificate", ec, SelfMade(ec, ec, EVP_sha384()), NID_ecdsa_with_SHA384, false},
      {"hash_unknown_from_ed25519_signature", rsa, SelfMade(rsa, ed, nullptr),
       NID_sha256WithRSAEncryption, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert rec = Parsed(c.key, c.cert);
    Cert::CsrResult got = rec.getCsr({{"dc1", {"server"}}});
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.role, "server");

    // The simulator's own request parser: signature verified, key and names read.
    sim::CertRequestInfo info;
    ASSERT_EQ(sim::ParseCsr(got.pem, &info), "");
    EXPECT_TRUE(testing::SameKey(info.public_key.get(), c.key));
    if (c.leaf) {
      sim::IssueParams p = DefaultLeaf();
      EXPECT_EQ(info.common_name, p.common_name);
      EXPECT_EQ(info.dns_names, p.dns_names);
      EXPECT_EQ(info.emails, p.emails);
      EXPECT_EQ(info.uris, p.uris);
      // The simulator prints IPv6 addresses uncompressed.
      EXPECT_EQ(info.ip_addresses, (std::vector<std::string>{"192.0.2.7", "2001:db8:0:0:0:0:0:7"}));
    } else {
      EXPECT_EQ(info.common_name, "self.example.com");
      EXPECT_TRUE(info.dns_names.empty() && info.emails.empty() && info.ip_addresses.empty());
    }

    BIO* bio = BIO_new_mem_buf(got.pem.data(), static_cast<int>(got.pem.size()));
    std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(req);
    EXPECT_EQ(
        X509_NAME_cmp(X509_REQ_get_subject_name(req.get()), X509_get_subject_name(rec.x509.get())),
        0);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.want_sig_nid);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    EXPECT_EQ(exts ? sk_X509_EXTENSION_num(exts) : 0, c.leaf ? 1 : 0);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
}

TEST(GetCsr, NeedsParsedKeyAndCertificate) {
  Cert rec = Parsed(Pki().rsa.get(), IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), DefaultLeaf()));
  Cert no_key = rec;
  no_key.privKey.reset();
  EXPECT_TRUE(no_key.getCsr({{"dc1", {"server"}}}).err == errs::ErrMissingKey);
  Cert no_cert = rec;
  no_cert.x509.reset();
  EXPECT_TRUE(no_cert.getCsr({{"dc1", {"server"}}}).err == errs::ErrMissingCert);
}

TEST(NewCsrBody, CarriesTheOldCertificatesNames) {
  struct Case {
    const char* name;
    std::string common_name;
    std::vector<std::string> dns, emails, ips, uris;
    std::string want;  // the body with "csr" = "CSR"
  };
  const Case cases[] = {
      {"cn_is_a_dns_name",
       "web1.dc1.example.com",
       {"web1.example.com", "web1.dc1.example.com"},
       {"ops@example.com"},
       {"192.0.2.7", "2001:db8::7"},
       {"spiffe://example.com/web1", "https://web1.example.com/"},
       R"({"alt_names":"web1.example.com,web1.dc1.example.com,ops@example.com",)"
       R"("common_name":"web1.dc1.example.com","csr":"CSR","exclude_cn_from_sans":false,)"
       R"("format":"pem","ip_sans":"192.0.2.7,2001:db8::7",)"
       R"("uri_sans":"spiffe://example.com/web1,https://web1.example.com/"})"},
      {"cn_not_among_the_names",
       "web1",
       {"web1.example.com"},
       {},
       {},
       {},
       R"({"alt_names":"web1.example.com","common_name":"web1","csr":"CSR",)"
       R"("exclude_cn_from_sans":true,"format":"pem"})"},
      {"cn_is_an_email_address",
       "ops@example.com",
       {},
       {"ops@example.com"},
       {},
       {},
       R"({"alt_names":"ops@example.com","common_name":"ops@example.com","csr":"CSR",)"
       R"("exclude_cn_from_sans":false,"format":"pem"})"},
      {"no_alternative_names",
       "web1.dc1.example.com",
       {},
       {},
       {},
       {},
       R"({"common_name":"web1.dc1.example.com","csr":"CSR","exclude_cn_from_sans":true,)"
       R"("format":"pem"})"},
      {"addresses_only",
       "web1",
       {},
       {},
       {"::ffff:192.0.2.9", "2001:db8:0:0:1:0:0:1"},
       {},
       R"({"common_name":"web1","csr":"CSR","exclude_cn_from_sans":true,"format":"pem",)"
       R"("ip_sans":"192.0.2.9,2001:db8::1:0:0:1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::IssueParams p = DefaultLeaf();
    p.common_name = c.common_name;
    p.dns_names = c.dns;
    p.emails = c.emails;
    p.ip_addresses = c.ips;
    p.uris = c.uris;
    Cert old = Parsed(Pki().rsa.get(), IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), p));
    EXPECT_EQ(base::gojson::Dump(newCsrBody("CSR", old)), c.want);
    // A record whose certificate has not been parsed yet gives the same body.
    old.x509.reset();
    EXPECT_EQ(base::gojson::Dump(newCsrBody("CSR", old)), c.want);
  }
}

}  // namespace
}  // namespace pillarwell::datasources::vault
