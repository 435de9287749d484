// CertCache: the derived forms of a minion's certificate material (parsed key and
// certificate, PKCS#8 and public key texts, chains, the PKCS#12 bundle), keyed by everything
// they are derived from. Building them costs milliseconds of CPU per request (the bundle's
// key derivation above all) and their inputs rarely change, so a warm request takes them
// from here.
//
// The key is a SHA-256 over the private key, certificate, issuers, root and PFX password;
// an entry is used only for exactly the same inputs. Bounded by total bytes (least recently
// used entries go first). Safe from any thread. Entries hold private keys: the cache lives
// only in memory and is never written anywhere.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "datasources/vault/cert.hpp"

namespace pillarwell::datasources::vault {

class CertCache {
 public:
  // Room for some 500 minions' bundles.
  static constexpr size_t kDefaultMaxBytes = 16u << 20;

  explicit CertCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // The process-wide cache.
  static CertCache& Global();

  // The cache key of a record's inputs (Key, Certificate, Issuers, Root) and the password.
  static std::string KeyOf(const Cert& c, const std::string& pfx_password);

  // The derived record for `key`, or nullopt.
  std::optional<Cert> Get(const std::string& key);
  void Put(const std::string& key, const Cert& c);

  size_t Bytes() const;
  size_t Entries() const;

 private:
  struct Entry {
    std::string key;
    Cert cert;
    size_t bytes = 0;
  };
  mutable std::mutex mu_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace pillarwell::datasources::vault
