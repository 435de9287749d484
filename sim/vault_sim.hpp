// VaultSim: a HashiCorp Vault double. AppRole login, token lookup/renew/revoke with real
// TTL arithmetic, sys/init and sys/seal-status, KV version 1 and 2 engines, and PKI engines
// issuing real X.509 certificates from a per-mount CA chain — with Vault's reply and error
// shapes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "pki.hpp"
#include "util.hpp"

namespace pillarwell::sim {

class VaultSim {
 public:
  // Builds the engines described by the world's "vault" object. Returns null and sets
  // *err on a malformed world.
  static std::unique_ptr<VaultSim> Create(const Json& world, std::string* err);
  ~VaultSim();

  void Handle(const HttpRequest& req, HttpResponse& res);
  // The error body used for an injected failure with this status.
  std::string ErrorBody(int status) const;

  // Credentials of the first AppRole role (what a client of the world logs in with).
  std::string AppRoleMount() const;
  std::string RoleId() const;
  std::string SecretId() const;
  std::string RootToken() const;

  // Steering.
  void SetSealed(bool sealed);
  bool Sealed() const;
  // New tokens get this TTL/max TTL (seconds; 0 keeps the role's). With `existing`, live
  // tokens are shortened to expire no later than now + ttl.
  void SetTokenTtl(int64_t ttl, int64_t max_ttl, bool existing);
  // Makes every live token (except the root token) expire now.
  void ExpireTokens();
  void RevokeTokens();
  size_t LiveTokens() const;
  // KV access for tests: the latest version's data (null when absent or deleted).
  std::optional<Json> KvRead(const std::string& mount, const std::string& path) const;
  // The whole stored record of a KV secret (all versions and metadata), or null.
  Json KvRecord(const std::string& mount, const std::string& path) const;
  // Writes a new version directly. Returns "" or an error.
  std::string KvWrite(const std::string& mount, const std::string& path, const Json& data);
  // Root and intermediate CA of a PKI mount ({"root": pem, "intermediate": pem}) or null.
  Json PkiCa(const std::string& mount) const;

 private:
  struct Impl;
  VaultSim();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pillarwell::sim
