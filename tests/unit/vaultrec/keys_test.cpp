// Key material: the forms SetNativeKeys reads and derives, the RSA operations of the Salt
// minion key, minion key generation and the key pair's JSON form.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/gojson.hpp"
#include "datasources/vault/cert.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "test_pki.hpp"

namespace pillarwell::datasources::vault {
namespace {

namespace crypto = base::crypto;
using testing::Pki;
using testing::ReadPkixPublicKey;
using testing::ReadPrivateKey;
using testing::SameKey;
using testing::StandardPemLines;

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string PkixPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return TrimSpace(out);
}

// A PKCS#1 key whose private exponent does not belong to its modulus.
std::string InconsistentRsaPem() {
  EVP_PKEY* key = Pki().rsa.get();
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    if (name == std::string_view(OSSL_PKEY_PARAM_RSA_D)) BN_add_word(bn, 2);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
    bns.push_back(bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* bad = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &bad, EVP_PKEY_KEYPAIR, params);
  auto [der, err] = crypto::MarshalPkcs1PrivateKey(bad);
  EXPECT_FALSE(err) << err.Message();
  EVP_PKEY_free(bad);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : bns) BN_clear_free(bn);
  return crypto::EncodePem("RSA PRIVATE KEY", der);
}

std::string WithHeader(const std::string& pem, const std::string& header) {
  size_t eol = pem.find('\n') + 1;
  std::string out = pem.substr(0, eol);
  out += header;
  out += "\n\n";
  out += pem.substr(eol);
  return out;
}

// The PEM text with its type line changed to "<kind> PRIVATE KEY".
std::string Relabel(const std::string& pem, const std::string& kind) {
  auto block = crypto::DecodePem(pem);
  return crypto::EncodePem(kind + " PRIVATE KEY", block ? block->bytes : "");
}

enum class Want { kOk, kMissingKey, kInvalidKey, kParseError };

struct KeyCase {
  const char* name;
  std::function<std::string()> pem;
  std::function<EVP_PKEY*()> source;  // the key the text holds (kOk)
  Want want;
  bool pkcs1_public = false;
  std::string header;  // expected on every derived block
};

TEST(SetNativeKeys, ReadsEveryKeyFormAndDerivesTheOthers) {
  auto rsa = [] { return Pki().rsa.get(); };
  auto ec = [] { return Pki().ec.get(); };
  auto ed = [] { return Pki().ed.get(); };
  auto none = []() -> EVP_PKEY* { return nullptr; };
  static crypto::PKeyPtr ed448 = crypto::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  const KeyCase cases[] = {
      {"rsa_pkcs1", [] { return testing::KeyPem(Pki().rsa.get(), false); }, rsa, Want::kOk, true},
      {"rsa_pkcs1_headers",
       [] {
         return WithHeader(testing::KeyPem(Pki().rsa.get(), false), "Comment: kept \t\nX-Two: 2");
       },
       rsa, Want::kOk, true, "Comment: kept\nX-Two: 2\n"},
      {"ec_sec1", [] { return testing::KeyPem(Pki().ec.get(), false); }, ec, Want::kOk},
      {"rsa_pkcs8", [] { return testing::KeyPem(Pki().rsa.get(), true); }, rsa, Want::kOk},
      {"ec_pkcs8", [] { return testing::KeyPem(Pki().ec.get(), true); }, ec, Want::kOk},
      {"ed25519_pkcs8", [] { return testing::KeyPem(Pki().ed.get(), true); }, ed, Want::kOk},
      {"ed448_pkcs8", [] { return testing::KeyPem(ed448.get(), true); }, none, Want::kInvalidKey},
      {"garbage_pkcs1",
       [] {
         return std::string(
             "-----BEGIN RSA PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END RSA "
             "PRIVATE KEY-----\n");
       },
       none, Want::kParseError},
      {"garbage_pkcs8",
       [] {
         return std::string(
             "-----BEGIN PRIVATE KEY-----\nZ2FyYmFnZQ==\n-----END PRIVATE "
             "KEY-----\n");
       },
       none, Want::kParseError},
      {"inconsistent_rsa", InconsistentRsaPem, none, Want::kParseError},
      {"pkcs8_labelled_pkcs1",
       [] { return Relabel(testing::KeyPem(Pki().rsa.get(), true), "RSA"); }, none,
       Want::kParseError},
      {"pkcs8_labelled_sec1", [] { return Relabel(testing::KeyPem(Pki().ec.get(), true), "EC"); },
       none, Want::kParseError},
      {"no_pem", [] { return std::string("just some text\n"); }, none, Want::kInvalidKey},
      {"empty", [] { return std::string(); }, none, Want::kMissingKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert rec;
    rec.Key = c.pem();
    errs::Error err = rec.SetNativeKeys();
    switch (c.want) {
      case Want::kMissingKey:
        EXPECT_TRUE(err == errs::ErrMissingKey) << err.Message();
        continue;
      case Want::kInvalidKey:
        EXPECT_TRUE(err == errs::ErrInvalidKey) << err.Message();
        continue;
      case Want::kParseError:
        EXPECT_TRUE(err && err != errs::ErrInvalidKey && err != errs::ErrMissingKey)
            << err.Message();
        EXPECT_TRUE(rec.Key8.empty() && rec.PubKey8.empty() && !rec.privKey);
        continue;
      case Want::kOk:
        break;
    }
    ASSERT_FALSE(err) << err.Message();
    EVP_PKEY* source = c.source();
    EXPECT_TRUE(SameKey(rec.privKey.get(), source));
    EXPECT_TRUE(SameKey(rec.pubKey.get(), source));

    std::string begin8 =
        "-----BEGIN PRIVATE KEY-----\n" + c.header + (c.header.empty() ? "" : "\n");
    EXPECT_TRUE(StartsWith(rec.Key8, begin8));
    EXPECT_TRUE(StandardPemLines(rec.Key8));
    auto key8 = crypto::DecodePem(rec.Key8);
    ASSERT_TRUE(key8.has_value());
    EXPECT_TRUE(SameKey(crypto::ParsePkcs8PrivateKey(key8->bytes).value.get(), source));

    std::string beginp8 =
        "-----BEGIN PUBLIC KEY-----\n" + c.header + (c.header.empty() ? "" : "\n");
    EXPECT_TRUE(StartsWith(rec.PubKey8, beginp8)) << rec.PubKey8;
    EXPECT_TRUE(StandardPemLines(rec.PubKey8)) << rec.PubKey8;
    auto pub8 = crypto::DecodePem(rec.PubKey8);
    ASSERT_TRUE(pub8.has_value());
    const auto* p = reinterpret_cast<const unsigned char*>(pub8->bytes.data());
    crypto::PKeyPtr pub8_key =
        crypto::AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(pub8->bytes.size())));
    EXPECT_TRUE(SameKey(pub8_key.get(), source));

    if (!c.pkcs1_public) {
      EXPECT_EQ(rec.PubKey, "");
      continue;
    }
    std::string begin1 =
        "-----BEGIN RSA PUBLIC KEY-----\n" + c.header + (c.header.empty() ? "" : "\n");
    EXPECT_TRUE(StartsWith(rec.PubKey, begin1)) << rec.PubKey;
    EXPECT_TRUE(StandardPemLines(rec.PubKey)) << rec.PubKey;
    auto pub1 = crypto::DecodePem(rec.PubKey);
    ASSERT_TRUE(pub1.has_value());
    p = reinterpret_cast<const unsigned char*>(pub1->bytes.data());
    crypto::PKeyPtr pub1_key = crypto::AdoptPKey(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pub1->bytes.size())));
    EXPECT_TRUE(SameKey(pub1_key.get(), source));
  }
}

TEST(RsaKeyOperations, SaltKeyAndCertRecordAgree) {
  static crypto::PKeyPtr odd =
      crypto::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1023}));
  struct Case {
    const char* name;
    std::string text;
    EVP_PKEY* key;  // null: an error is expected
    int bits;
    bool invalid_key;  // the error is ErrInvalidKey
  };
  const Case cases[] = {
      {"pkcs1_2048", testing::KeyPem(Pki().rsa.get(), false), Pki().rsa.get(), 2048},
      {"pkcs1_1023_bits_rounds_up", testing::KeyPem(odd.get(), false), odd.get(), 1024},
      {"text_around_block", "leading words\n" + testing::KeyPem(Pki().rsa.get(), false) + "tail",
       Pki().rsa.get(), 2048},
      {"pkcs8_is_not_pkcs1", testing::KeyPem(Pki().rsa.get(), true), nullptr, 0},
      {"sec1_is_not_pkcs1", testing::KeyPem(Pki().ec.get(), false), nullptr, 0},
      {"inconsistent", InconsistentRsaPem(), nullptr, 0},
      {"no_pem", "nothing here", nullptr, 0, true},
      {"empty", "", nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaltPrivateKey salt{c.text};
    Cert rec;
    rec.Key = c.text;
    auto [priv, e1] = salt.GetNativePrivate();
    auto [pub, e2] = salt.GetNativePublic();
    auto [bits, e3] = salt.GetPrivateKeySize();
    auto [pem, e4] = salt.GetPemPublic();
    if (!c.key) {
      for (const auto& e : {e1, e2, e3, e4}) {
        EXPECT_TRUE(e) << "no error";
        EXPECT_EQ(e == errs::ErrInvalidKey, c.invalid_key) << e.Message();
      }
      EXPECT_TRUE(rec.GetNativePrivate().err);
      EXPECT_TRUE(rec.GetPemPublic().err);
      continue;
    }
    ASSERT_FALSE(e1 || e2 || e3 || e4);
    EXPECT_TRUE(SameKey(priv.get(), c.key));
    EXPECT_TRUE(SameKey(pub.get(), c.key));
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_D, &d), 0) << "private part";
    BN_free(d);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(pem, PkixPem(c.key));
    EXPECT_TRUE(SameKey(ReadPkixPublicKey(pem).get(), c.key));
    EXPECT_TRUE(SameKey(rec.GetNativePrivate().value.get(), c.key));
    EXPECT_TRUE(SameKey(rec.GetNativePublic().value.get(), c.key));
    EXPECT_EQ(rec.GetPrivateKeySize().value, c.bits);
    EXPECT_EQ(rec.GetPemPublic().value, pem);
  }
}

TEST(NewMinionKeypair, MakesA4096BitPkcs1KeyWithItsPublicHalf) {
  auto [made, err] = NewMinionKeypair(4096);
  ASSERT_FALSE(err) << err.Message();
  const SaltPrivateKey& priv = made.Private;
  const std::string& pub = made.Public;
  EXPECT_TRUE(StartsWith(priv.Text, "-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(priv.Text.size() > 3000 && priv.Text.back() == '-') << "trailing text";
  EXPECT_TRUE(StandardPemLines(priv.Text + "\n"));
  EXPECT_EQ(priv.GetPrivateKeySize().value, 4096);
  auto key = ReadPrivateKey(priv.Text);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
  EXPECT_EQ(pub, PkixPem(key.get()));
  EXPECT_TRUE(StartsWith(pub, "-----BEGIN PUBLIC KEY-----\n") && pub.back() == '-');
  EXPECT_EQ(priv.GetPemPublic().value, pub);
}

TEST(GenerateRsaKey, RefusesSizesOutOfRange) {
  EXPECT_TRUE(GenerateRsaKey(0).err);
  EXPECT_TRUE(GenerateRsaKey(100000).err);
  EXPECT_TRUE(EncodeMinionKeypair(Pki().ec).err);
}

std::string Json(const SaltKeypair& v) {
  base::gojson::Writer w;
  WriteJson(w, v);
  return w.Take();
}

TEST(SaltKeypairJson, WritesBothHalvesAndReadsTrimmed) {
  // Stand-in texts: the JSON form does not look inside them.
  SaltKeypair kp{SaltPrivateKey{"PRIV<1>"}, "PUB&2"};
  EXPECT_EQ(Json(kp), R"({"private":"PRIV\u003c1\u003e","public":"PUB\u00262"})");

  SaltKeypair back;
  ASSERT_FALSE(FromJson(nlohmann::json::parse(R"({"private":"  P \n","public":"\tQ\n"})"), back));
  EXPECT_EQ(back.Private.Text, "P");
  EXPECT_EQ(back.Public, "Q");

  struct Case {
    const char* json;
    const char* want;  // the text afterwards; null: an error
  };
  const Case cases[] = {
      {R"("  text\n")", "text"}, {R"("")", "old"}, {R"(" \n ")", "old"},
      {"null", "old"},           {"12", nullptr},  {R"(["a"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    SaltPrivateKey k{"old"};
    errs::Error err = FromJson(nlohmann::json::parse(c.json), k);
    if (!c.want) {
      EXPECT_TRUE(err);
      continue;
    }
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(k.Text, c.want);
  }
  EXPECT_TRUE(FromJson(nlohmann::json::parse(R"({"public":1})"), back));
  EXPECT_TRUE(FromJson(nlohmann::json::parse(R"("x")"), back));
}

}  // namespace
}  // namespace pillarwell::datasources::vault
