#include "datasources/vault/cert_cache.hpp"

#include <openssl/evp.h>

#include "metrics/metrics.hpp"

namespace pillarwell::datasources::vault {
namespace {

void Feed(EVP_MD_CTX* ctx, const std::string& s) {
  // Length first, so that no two different input lists feed the same bytes.
  uint64_t n = s.size();
  EVP_DigestUpdate(ctx, &n, sizeof n);
  EVP_DigestUpdate(ctx, s.data(), s.size());
}

size_t SizeOf(const Cert& c) {
  size_t n = sizeof(Cert) + c.Key.size() + c.Key8.size() + c.PubKey.size() + c.PubKey8.size() +
             c.Serial.size() + c.Certificate.size() + c.Root.size() + c.PFX.size() +
             c.PfxPassword.size();
  for (const auto* list : {&c.Issuers, &c.LocalChain, &c.TrustChain, &c.FullChain}) {
    if (*list) {
      for (const auto& s : **list) n += s.size();
    }
  }
  // The parsed key and certificate (an estimate of OpenSSL's structures).
  return n + 8192;
}

}  // namespace

CertCache& CertCache::Global() {
  static CertCache* cache = new CertCache();  // never destroyed: workers may use it at exit
  return *cache;
}

std::string CertCache::KeyOf(const Cert& c, const std::string& pfx_password) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  Feed(ctx.get(), c.Key);
  Feed(ctx.get(), c.Certificate);
  Feed(ctx.get(), c.Root);
  Feed(ctx.get(), pfx_password);
  if (c.Issuers) {
    for (const auto& s : *c.Issuers) Feed(ctx.get(), s);
  }
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::optional<Cert> CertCache::Get(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    metrics::Get().cert_cache_misses.Inc();
    return std::nullopt;
  }
  metrics::Get().cert_cache_hits.Inc();
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->cert;
}

void CertCache::Put(const std::string& key, const Cert& c) {
  if (key.empty()) return;
  size_t bytes = SizeOf(c);
  if (bytes > max_bytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, c, bytes});
  index_[key] = lru_.begin();
  bytes_ += bytes;
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    bytes_ -= lru_.back().bytes;
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

size_t CertCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t CertCache::Entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace pillarwell::datasources::vault
