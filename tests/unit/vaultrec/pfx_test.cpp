// The PKCS#12 bundle of SetNativeCert: opened with the openssl command (password through a
// file) and its profile read back field by field.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"
#include "datasources/vault/cert.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "test_pki.hpp"

namespace pillarwell::datasources::vault {
namespace {

namespace crypto = base::crypto;
using testing::Pki;

// Owns one scratch directory and the files recorded in files_. rmdir works on an empty directory
// only, so the destructor unlinks the files first, and a file made there without going through
// Write or Path would leave the directory behind.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string. When it
    // fails path_ stays empty, ok() is false and the destructor removes no directory.
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/pfxXXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made) path_ = made;
  }
  ~TempDir() {
    for (const auto& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // Writes a file readable by its owner only.
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = path_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    files_.push_back(p);
    return p;
  }
  // Records a name without creating the file, for output that another process writes: the
  // destructor then removes it too. The result of unlink is ignored, so a name that was not
  // written in the end does no harm.
  std::string Path(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Runs the openssl command with `args` (file names only, never secrets); returns its exit
// status and what it printed on both streams.
std::pair<int, std::string> Openssl(const std::string& args) {
  // popen gives its reader standard output only, so standard error is merged into it. The line
  // goes through a shell, so paths in `args` must hold no blanks or shell characters.
  std::string cmd = "openssl " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // All output has been read up to end of file by now, so the child cannot be stuck on a full pipe
  // while pclose waits. A child ended by a signal is reported as -1, like a failed popen.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The salt length and iteration count of a PBE algorithm, and its NID.
struct Pbe {
  int nid = NID_undef;
  // -1 marks a value that was not read, so absent parameters fail the comparisons with 8 and 2048.
  int salt_len = -1;
  long iter = -1;
};
Pbe ReadPbe(const X509_ALGOR* alg) {
  Pbe out;
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  out.nid = OBJ_obj2nid(obj);
  // The NID is stored before this test, so an algorithm without PBE parameters is still
  // identified.
  if (ptype != V_ASN1_SEQUENCE) return out;
  auto* param = static_cast<PBEPARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), const_cast<ASN1_TYPE*>(alg->parameter)));
  if (!param) return out;
  // The unpacked PBEPARAM is a separate object: both numbers are copied out before it is freed.
  out.salt_len = ASN1_STRING_length(param->salt);
  out.iter = ASN1_INTEGER_get(param->iter);
  PBEPARAM_free(param);
  return out;
}

// What ReadProfile found. The vectors get one entry for each encrypted safe and each shrouded key
// bag, so their sizes are part of the profile. A bundle that does not parse leaves the defaults,
// with mac_ok false.
struct Profile {
  int mac_md = NID_undef;
  int mac_salt_len = -1;
  long mac_iter = -1;
  bool mac_ok = false;
  std::vector<Pbe> cert_pbe, key_pbe;
};

// Reads the bundle's structure; no decryption needed but the MAC check.
Profile ReadProfile(const std::string& der, const std::string& password) {
  Profile out;
  // d2i_PKCS12 advances the pointer it is given, so it works on this copy and not on the string's
  // own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (!p12) return out;
  const ASN1_OCTET_STRING* mac = nullptr;
  const X509_ALGOR* mac_alg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iter = nullptr;
  // The four results point into p12 and are not freed here; they have to be read before
  // PKCS12_free.
  PKCS12_get0_mac(&mac, &mac_alg, &salt, &iter, p12);
  if (mac_alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, mac_alg);
    out.mac_md = OBJ_obj2nid(obj);
  }
  out.mac_salt_len = salt ? ASN1_STRING_length(salt) : -1;
  // A bundle with no MAC at all also gives 1 here, so this number means something only together
  // with mac_ok and mac_salt_len.
  out.mac_iter = iter ? ASN1_INTEGER_get(iter) : 1;  // absent means the default, 1
  // The length -1 makes OpenSSL measure the password up to its terminating NUL.
  out.mac_ok = PKCS12_verify_mac(p12, password.c_str(), -1) == 1;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    int type = OBJ_obj2nid(p7->type);
    // The algorithm of an encrypted safe stands outside the ciphertext, so it is readable without
    // the password. The safe is counted under cert_pbe without a look at its content.
    if (type == NID_pkcs7_encrypted) {
      out.cert_pbe.push_back(ReadPbe(p7->d.encrypted->enc_data->algorithm));
    } else if (type == NID_pkcs7_data) {
      // A plain data safe lists its bags openly; the key inside is encrypted on its own, and its
      // algorithm comes from the shrouded bag. Other kinds of bag are skipped.
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
      for (int k = 0; bags && k < sk_PKCS12_SAFEBAG_num(bags); ++k) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, k);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        out.key_pbe.push_back(ReadPbe(alg));
      }
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  // OpenSSL queues errors per thread, so what a failed MAC check or unpacking left is dropped
  // before the next call.
  ERR_clear_error();
  return out;
}

TEST(Base64, StandardAlphabetWithPaddingOnly) {
  struct Case {
    const char* text;
    const char* raw;  // null: refused
  };
  // The last sextet must have zero spare bits. In "QQ==" the sextets 010000 010000 give 01000001,
  // "A", and 0000 is left over; in "QR==" the rest is 0001, so it is refused, as it could not
  // encode back to the same text. "-_8=" is the URL alphabet's spelling of "+/8=".
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
      {"QR==", nullptr},
      {"QUJ=", nullptr},
      {"QQ", nullptr},
      {"Q===", nullptr},
      {"QQ==QQ==", nullptr},
      {"QU I=", nullptr},
      {"-_8=", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = crypto::Base64Decode(c.text);
    ASSERT_EQ(got.has_value(), c.raw != nullptr);
    if (!got) continue;
    // Comparing with a C string stops at a NUL, so no row may decode to a zero byte.
    EXPECT_EQ(*got, c.raw);
    EXPECT_EQ(crypto::Base64Encode(*got), c.text);
  }
}

// Each case builds a record from a key, a fresh leaf and its chain, lets SetNativeCert make the
// bundle, then checks it twice: its structure through ReadProfile, and its content through the
// openssl command.
TEST(PfxBundle, HasTheLegacyProfileAndOpensWithItsPassword) {
  struct Case {
    const char* name;
    // Borrowed from Pki(), which keeps the key until the process ends.
    EVP_PKEY* key;
    std::string password;
  };
  // PKCS#12 turns the password into two-byte characters, so the non-ASCII letter (UTF-8 bytes c3
  // a9) checks that both sides convert it alike.
  const Case cases[] = {
      {"rsa_default_password", Pki().rsa.get(), std::string(kDefaultPfxPassword)},
      {"rsa_other_password", Pki().rsa.get(), "Another pass-phrase \xc3\xa9"},
      {"ec_key", Pki().ec.get(), std::string(kDefaultPfxPassword)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string leaf = testing::IssueLeaf(*Pki().ec_ca, c.key, testing::DefaultLeaf());
    ChainParts chain = SplitChain(Pki().ec_ca->IntermediatePem() + Pki().ec_ca->RootPem());
    Cert rec;
    rec.Key = testing::KeyPem(c.key, false);
    ASSERT_FALSE(rec.SetNativeKeys());
    rec.Certificate = leaf;
    rec.Issuers = chain.issuers;
    rec.Root = chain.root;
    ASSERT_FALSE(rec.SetNativeCert(c.password));
    // EXPECT_TRUE with == keeps the password out of a failure message, where EXPECT_EQ would print
    // it. The bundle is compared the same way below.
    EXPECT_TRUE(rec.PfxPassword == c.password);
    auto der = crypto::Base64Decode(rec.PFX);
    ASSERT_TRUE(der.has_value()) << "the bundle is not standard base64";
    EXPECT_TRUE(crypto::Base64Encode(*der) == rec.PFX);

    Profile prof = ReadProfile(*der, c.password);
    EXPECT_TRUE(prof.mac_ok);
    EXPECT_EQ(prof.mac_md, NID_sha1);
    EXPECT_EQ(prof.mac_salt_len, 8);
    EXPECT_EQ(prof.mac_iter, 1);
    // ASSERT, not EXPECT, because element 0 is read next.
    ASSERT_EQ(prof.cert_pbe.size(), 1u);
    EXPECT_EQ(prof.cert_pbe[0].nid, NID_pbe_WithSHA1And40BitRC2_CBC);
    EXPECT_EQ(prof.cert_pbe[0].salt_len, 8);
    EXPECT_EQ(prof.cert_pbe[0].iter, 2048);
    ASSERT_EQ(prof.key_pbe.size(), 1u);
    EXPECT_EQ(prof.key_pbe[0].nid, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
    EXPECT_EQ(prof.key_pbe[0].salt_len, 8);
    EXPECT_EQ(prof.key_pbe[0].iter, 2048);

    // Made anew for each case and removed at the end of the iteration, or when an ASSERT leaves
    // the test early; out.pem holds an unencrypted key.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string bundle = dir.Write("bundle.p12", *der);
    // openssl takes the first line of a password file, so a password in the table must not contain
    // a line break.
    std::string pass = dir.Write("pass", c.password);
    std::string wrong = dir.Write("wrong", c.password + "x");
    std::string out = dir.Path("out.pem");

    // OpenSSL 3 keeps 40-bit RC2 in its legacy provider, which -legacy loads. -info prints the
    // algorithms, and the MAC length 20 expected below is the size of a SHA-1 digest.
    auto [st, info] =
        Openssl("pkcs12 -info -legacy -noout -passin file:" + pass + " -in " + bundle);
    EXPECT_EQ(st, 0) << info;
    for (const char* line :
         {"MAC: sha1, Iteration 1\n", "MAC length: 20, salt length: 8\n",
          "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n",
          "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"}) {
      EXPECT_NE(info.find(line), std::string::npos) << "missing: " << line << "in:\n" << info;
    }

    // -nodes writes the key unencrypted, so ReadPrivateKey needs no passphrase.
    auto [xst, xout] =
        Openssl("pkcs12 -legacy -nodes -passin file:" + pass + " -in " + bundle + " -out " + out);
    ASSERT_EQ(xst, 0) << "openssl could not open the bundle";
    std::string pem = ReadFile(out);
    auto key = testing::ReadPrivateKey(pem);
    auto certs = testing::ReadCerts(pem);
    auto leaf_x = testing::ReadCert(leaf);
    EXPECT_TRUE(testing::SameKey(key.get(), c.key));
    EXPECT_TRUE(testing::SameKey(key.get(), X509_get0_pubkey(leaf_x.get())));
    // Leaf, intermediate and root. The leaf has to come first, which the next check shows by
    // matching certs[0] with the key.
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
    // Counts the matching pairs over all nine comparisons, so the order of the two issuers is left
    // open.
    int found = 0;
    for (const auto& want :
         {leaf_x, testing::ReadCert(chain.issuers[0]), testing::ReadCert(chain.root)}) {
      for (const auto& got : certs) found += testing::SameCert(got.get(), want.get()) ? 1 : 0;
    }
    EXPECT_EQ(found, 3);

    // Same command as the first one, with one character added to the password, so only the
    // password can make the exit status differ.
    auto [wst, wout] =
        Openssl("pkcs12 -info -legacy -noout -passin file:" + wrong + " -in " + bundle);
    EXPECT_NE(wst, 0) << "a wrong password opened the bundle";
  }
  // The legacy algorithms stay in a context of their own.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

}  // namespace
}  // namespace pillarwell::datasources::vault
