// The certificate record: CA chain splitting, SetNativeCert (chains, bundle, key usages),
// expiry and the JSON form.
#include "datasources/vault/cert.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/gojson.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "test_pki.hpp"

namespace pillarwell::datasources::vault {
namespace {

using testing::DefaultLeaf;
using testing::IssueLeaf;
using testing::Pki;
using Strings = std::vector<std::string>;

std::string Inter() { return TrimSpace(Pki().ec_ca->IntermediatePem()); }
std::string Root() { return TrimSpace(Pki().ec_ca->RootPem()); }

TEST(SplitChain, CutsAfterEveryCertificate) {
  const std::string a = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----";
  const std::string b = "-----BEGIN CERTIFICATE-----\nQkJC\n-----END CERTIFICATE-----";
  const std::string c = "-----BEGIN CERTIFICATE-----\nQ0ND\n-----END CERTIFICATE-----";
  struct Case {
    const char* name;
    std::string text;
    std::string root;
    Strings issuers;
    bool missing;
  };
  const Case cases[] = {
      {"issuer_and_root", a + "\n" + b + "\n", b, {a}, false},
      {"two_issuers_no_breaks", a + c + b, b, {a, c}, false},
      {"root_only", "\n  " + b + "\n\n", b, {b}, false},
      {"text_after_the_last_certificate", a + "\n" + b + "\ntrailing words\n", b, {a}, false},
      {"junk", "no certificate here", "", {}, true},
      {"begin_without_end", "-----BEGIN CERTIFICATE-----\nQUFB\n", "", {}, true},
      {"empty", "", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainParts got = SplitChain(c.text);
    if (c.missing) {
      EXPECT_TRUE(got.err == errs::ErrMissingCert) << got.err.Message();
      continue;
    }
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.root, c.root);
    EXPECT_EQ(got.issuers, c.issuers);
  }
}

// A record as the certificate filler has it before SetNativeCert: key parsed, certificate,
// issuers and root from a PKI engine's chain.
Cert RecordFor(const std::string& leaf, const std::string& chain) {
  Cert rec;
  rec.Key = testing::KeyPem(Pki().rsa.get(), false);
  EXPECT_FALSE(rec.SetNativeKeys());
  ChainParts parts = SplitChain(chain);
  EXPECT_FALSE(parts.err);
  rec.Certificate = leaf;
  rec.Issuers = parts.issuers;
  rec.Root = parts.root;
  return rec;
}

TEST(SetNativeCert, BuildsTheChainsFromIssuersAndRoot) {
  std::string leaf = IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), DefaultLeaf());
  struct Case {
    const char* name;
    std::string chain;
    Strings local, trust, full;
  };
  const Case cases[] = {
      {"issuing_ca_and_root",
       Pki().ec_ca->IntermediatePem() + Pki().ec_ca->RootPem(),
       {leaf, Inter()},
       {Inter(), Root()},
       {leaf, Inter(), Root()}},
      {"root_only",
       Pki().ec_ca->RootPem(),
       {leaf, Root()},
       {Root(), Root()},
       {leaf, Root(), Root()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert rec = RecordFor(leaf, c.chain);
    errs::Error err = rec.SetNativeCert(std::string(kDefaultPfxPassword));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(testing::SameCert(rec.x509.get(), testing::ReadCert(leaf).get()));
    EXPECT_EQ(rec.LocalChain, std::optional<Strings>(c.local));
    EXPECT_EQ(rec.TrustChain, std::optional<Strings>(c.trust));
    EXPECT_EQ(rec.FullChain, std::optional<Strings>(c.full));
    EXPECT_EQ(rec.PfxPassword, "ropewalk");
    EXPECT_FALSE(rec.PFX.empty());
    EXPECT_TRUE(rec.HasServer && rec.HasClient);
  }
}

TEST(SetNativeCert, TakesTheFlagsFromTheExtendedKeyUsages) {
  struct Case {
    const char* name;
    bool server, client;
  };
  const Case cases[] = {
      {"server_and_client", true, true},
      {"server_only", true, false},
      {"client_only", false, true},
      {"no_extended_key_usage", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::IssueParams p = DefaultLeaf();
    p.server_flag = c.server;
    p.client_flag = c.client;
    Cert rec = RecordFor(IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), p),
                         Pki().ec_ca->IntermediatePem() + Pki().ec_ca->RootPem());
    rec.HasServer = !c.server;  // stale values from an earlier certificate
    rec.HasClient = !c.client;
    ASSERT_FALSE(rec.SetNativeCert("pw"));
    EXPECT_EQ(rec.HasServer, c.server);
    EXPECT_EQ(rec.HasClient, c.client);
  }
}

TEST(SetNativeCert, RefusesMissingOrMismatchedParts) {
  std::string leaf = IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), DefaultLeaf());
  std::string chain = Pki().ec_ca->IntermediatePem() + Pki().ec_ca->RootPem();
  enum Want { kMissingCert, kWrapsMissingCert, kOther };
  struct Case {
    const char* name;
    std::function<void(Cert&)> change;
    Want want;
  };
  const Case cases[] = {
      {"no_certificate", [](Cert& r) { r.Certificate.clear(); }, kMissingCert},
      {"certificate_without_pem", [](Cert& r) { r.Certificate = "not a certificate"; },
       kMissingCert},
      {"malformed_certificate",
       [](Cert& r) {
         r.Certificate = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----";
       },
       kOther},
      {"root_without_pem", [](Cert& r) { r.Root = "junk"; }, kWrapsMissingCert},
      {"empty_root", [](Cert& r) { r.Root.clear(); }, kWrapsMissingCert},
      {"issuer_without_pem", [](Cert& r) { r.Issuers = Strings{"junk"}; }, kWrapsMissingCert},
      {"key_of_another_certificate",
       [](Cert& r) { r.Key = testing::KeyPem(Pki().ec.get(), false); }, kOther},
      {"no_key", [](Cert& r) { r.Key.clear(); }, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert rec = RecordFor(leaf, chain);
    c.change(rec);
    errs::Error err = rec.SetNativeCert("pw");
    ASSERT_TRUE(err);
    EXPECT_EQ(err == errs::ErrMissingCert, c.want == kMissingCert) << err.Message();
    EXPECT_EQ(errs::Is(err, errs::ErrMissingCert), c.want != kOther) << err.Message();
    EXPECT_TRUE(rec.PFX.empty());
  }
}

TEST(IsExpired, ComparesNotAfterWithNow) {
  auto now = std::chrono::system_clock::now();
  sim::IssueParams p = DefaultLeaf();
  p.not_before_unix = static_cast<int64_t>(time(nullptr)) - 7200;
  p.not_after_unix = static_cast<int64_t>(time(nullptr)) - 60;
  Cert expired, valid, unparsed;
  expired.Certificate = IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), p);
  valid.Certificate = IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), DefaultLeaf());
  for (Cert* c : {&expired, &valid}) {
    c->Key = testing::KeyPem(Pki().rsa.get(), false);
    c->Root = Pki().ec_ca->RootPem();
    ASSERT_FALSE(c->SetNativeCert("pw"));
  }
  EXPECT_TRUE(expired.IsExpired(now));
  EXPECT_FALSE(expired.IsExpired(now - std::chrono::hours(1)));
  EXPECT_FALSE(valid.IsExpired(now));
  EXPECT_TRUE(valid.IsExpired(now + std::chrono::hours(48)));
  EXPECT_FALSE(unparsed.IsExpired(now));
}

std::string Json(const Cert& c) {
  base::gojson::Writer w;
  WriteJson(w, c);
  return w.Take();
}

TEST(CertJson, WritesEveryKeyInOrderAndReadsItBack) {
  // Stand-in texts: the JSON form does not look inside them.
  Cert c;
  c.HasClient = true;
  c.Key = "K";
  c.Key8 = "K8";
  c.PubKey8 = "P8";
  c.Serial = "0a:1b";
  c.Certificate = "C<1>";
  c.Root = "R";
  c.LocalChain = Strings{};
  c.TrustChain = Strings{"a", "b"};
  c.PFX = "X";
  c.PfxPassword = "pw";
  const std::string want =
      R"({"has_client":true,"has_server":false,"key":"K","key8":"K8","pubkey":"",)"
      R"("pubkey8":"P8","serial":"0a:1b","cert":"C\u003c1\u003e","issuer_certs":null,)"
      R"("root_cert":"R","localchain_certs":[],"chained_certs":["a","b"],)"
      R"("fullchain_certs":null,"pfx_bundle":"X","pfx_passwd":"pw"})";
  ASSERT_EQ(Json(c), want);

  Cert back;
  ASSERT_FALSE(FromJson(nlohmann::json::parse(want), back));
  EXPECT_EQ(Json(back), want);
  EXPECT_FALSE(back.Issuers.has_value());
  EXPECT_FALSE(back.FullChain.has_value());
  ASSERT_TRUE(back.LocalChain.has_value());
  EXPECT_TRUE(back.LocalChain->empty());

  for (const char* bad : {R"({"key":1})", R"({"has_server":"yes"})", R"({"issuer_certs":"x"})",
                          R"({"chained_certs":[1]})", R"([])"}) {
    SCOPED_TRACE(bad);
    Cert r;
    EXPECT_TRUE(FromJson(nlohmann::json::parse(bad), r));
  }
}

TEST(CertJson, AFilledRecordSurvivesTheRoundTrip) {
  Cert rec = RecordFor(IssueLeaf(*Pki().ec_ca, Pki().rsa.get(), DefaultLeaf()),
                       Pki().ec_ca->IntermediatePem() + Pki().ec_ca->RootPem());
  ASSERT_FALSE(rec.SetNativeCert("pw"));
  std::string out = Json(rec);
  Cert back;
  ASSERT_FALSE(FromJson(nlohmann::json::parse(out), back));
  EXPECT_TRUE(Json(back) == out);
  EXPECT_TRUE(back.Key == rec.Key && back.Key8 == rec.Key8 && back.PFX == rec.PFX);
  EXPECT_EQ(back.FullChain, rec.FullChain);
  EXPECT_TRUE(back.HasServer && back.HasClient);
}

}  // namespace
}  // namespace pillarwell::datasources::vault
