// The process-local caches of derived key material: the certificate cache (what it keys on,
// how it evicts) and the pool of keys made ahead of time.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <set>
#include <thread>

#include "datasources/vault/cert_cache.hpp"
#include "datasources/vault/key_pool.hpp"

namespace pillarwell::datasources::vault {
namespace {

Cert Inputs(std::string key, std::string cert, std::vector<std::string> issuers, std::string root) {
  Cert c;
  c.Key = std::move(key);
  c.Certificate = std::move(cert);
  c.Issuers = std::move(issuers);
  c.Root = std::move(root);
  return c;
}

TEST(CertCache, KeyCoversEveryInputAndTheirBoundaries) {
  const Cert base = Inputs("K", "C", {"I1", "I2"}, "R");
  const std::string k = CertCache::KeyOf(base, "pw");
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, CertCache::KeyOf(Inputs("K", "C", {"I1", "I2"}, "R"), "pw"));
  // Each of these differs from `base` in one input, or only in where one input ends.
  const std::vector<std::pair<Cert, std::string>> others = {
      {Inputs("K2", "C", {"I1", "I2"}, "R"), "pw"}, {Inputs("K", "C2", {"I1", "I2"}, "R"), "pw"},
      {Inputs("K", "C", {"I1"}, "R"), "pw"},        {Inputs("K", "C", {"I1I2"}, "R"), "pw"},
      {Inputs("K", "C", {"I2", "I1"}, "R"), "pw"},  {Inputs("K", "C", {"I1", "I2"}, "R2"), "pw"},
      {Inputs("K", "C", {"I1", "I2"}, "R"), "pw2"}, {Inputs("KC", "", {"I1", "I2"}, "R"), "pw"},
  };
  std::set<std::string> seen{k};
  for (const auto& [c, pw] : others) {
    EXPECT_TRUE(seen.insert(CertCache::KeyOf(c, pw)).second);
  }
}

TEST(CertCache, ReturnsWhatWasPutAndEvictsLeastRecentlyUsed) {
  Cert a = Inputs("KA", "CA", {}, "R");
  a.PFX = std::string(10000, 'a');
  Cert b = Inputs("KB", "CB", {}, "R");
  b.PFX = std::string(10000, 'b');
  Cert c = Inputs("KC", "CC", {}, "R");
  c.PFX = std::string(10000, 'c');
  // Room for two of these records, not three.
  CertCache cache(2 * (sizeof(Cert) + 10000 + 8192 + 16));
  cache.Put("a", a);
  cache.Put("b", b);
  ASSERT_TRUE(cache.Get("a"));  // a is now the most recent
  cache.Put("c", c);
  EXPECT_EQ(cache.Entries(), 2u);
  EXPECT_FALSE(cache.Get("b"));
  auto got = cache.Get("a");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->PFX == a.PFX && got->Key == a.Key && got->Certificate == a.Certificate);
  EXPECT_TRUE(cache.Get("c"));
  // Putting a key again replaces its entry instead of adding one.
  c.PFX = std::string(10000, 'd');
  cache.Put("c", c);
  EXPECT_EQ(cache.Entries(), 2u);
  EXPECT_TRUE(cache.Get("c")->PFX == c.PFX);
  // A record larger than the whole cache and an empty key are never kept.
  Cert huge = a;
  huge.PFX = std::string(1 << 20, 'h');
  cache.Put("h", huge);
  cache.Put("", a);
  EXPECT_FALSE(cache.Get("h"));
  EXPECT_FALSE(cache.Get(""));
  EXPECT_EQ(cache.Entries(), 2u);
}

bool WaitReady(const KeyPool& pool, size_t n) {
  for (int i = 0; i < 600 && pool.Ready() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pool.Ready() >= n;
}

TEST(KeyPool, MakesKeysOnlyAfterTheFirstTakeAndHandsEachOutOnce) {
  KeyPool pool(1024, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pool.Ready(), 0u);  // nothing is made before a key is wanted
  EXPECT_FALSE(pool.Take());    // then the caller makes its own
  ASSERT_TRUE(WaitReady(pool, 2));
  auto k1 = pool.Take();
  auto k2 = pool.Take();
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(k1.get(), k2.get());
  EXPECT_EQ(EVP_PKEY_get_bits(k1.get()), 1024);
  EXPECT_EQ(EVP_PKEY_get_id(k1.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_eq(k1.get(), k2.get()), 0);
  // Taking refills the pool, never past its capacity.
  ASSERT_TRUE(WaitReady(pool, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pool.Ready(), 2u);
  // Stopped: the keys are dropped and no more are made.
  pool.Stop();
  EXPECT_EQ(pool.Ready(), 0u);
  EXPECT_FALSE(pool.Take());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pool.Ready(), 0u);
}

}  // namespace
}  // namespace pillarwell::datasources::vault
