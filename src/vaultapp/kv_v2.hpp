// KvV2: a handle on one KV version 2 secrets engine, on the shared Vault HTTP client.
//
// Get reads the latest version (mount/data/path); a secret Vault does not have fails with an
// error wrapping ErrSecretNotFound whose text is "secret not found: at <mount>/data/<path>".
// A secret whose latest version is deleted or destroyed fails with an error wrapping
// ErrSecretDeleted that names the path and the version and says how to recover: such a
// secret is not "not found" (its values may still be recoverable). Put stores a complete new
// version; Patch sends a merge patch that changes only the keys given. Both take an optional
// check-and-set version (Vault's "cas" option: 0 = only when the secret has no version yet,
// n = only when the current version is n); a mismatch fails with an error that
// IsCasMismatch recognises.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "errs/result.hpp"
#include "vaultapp/handler.hpp"

namespace pillarwell::vaultapp {

struct KVVersionMetadata {
  int64_t Version = 0;
  std::string CreatedTime;
  std::string DeletionTime;
  bool Destroyed = false;
};

struct KVSecret {
  // The key/value map of the version (a JSON object).
  nlohmann::json Data = nlohmann::json::object();
  std::optional<KVVersionMetadata> VersionMetadata;
  // "custom_metadata" as Vault gave it (null when absent).
  nlohmann::json CustomMetadata;
  // The reply as read.
  std::optional<Secret> Raw;
};

class KvV2 {
 public:
  KvV2(std::shared_ptr<Handler> handler, std::string mount)
      : handler_(std::move(handler)), mount_(std::move(mount)) {}

  const std::string& Mount() const { return mount_; }

  asio::awaitable<errs::Result<KVSecret>> Get(std::string path);
  asio::awaitable<errs::Result<KVSecret>> Put(std::string path, nlohmann::json data,
                                              std::optional<int64_t> cas = std::nullopt);
  asio::awaitable<errs::Result<KVSecret>> Patch(std::string path, nlohmann::json data,
                                                std::optional<int64_t> cas = std::nullopt);

 private:
  std::shared_ptr<Handler> handler_;
  std::string mount_;
};

// Reads the version metadata of a KV reply's data object ("version", "created_time",
// "deletion_time", "destroyed"), as found under "metadata" of a read or at the top of a
// write reply.
errs::Result<std::optional<KVVersionMetadata>> ParseVersionMetadata(const nlohmann::json& obj);

// True when a write or patch failed because its check-and-set version did not match the
// secret's current version (another writer came first).
bool IsCasMismatch(const errs::Error& err);

}  // namespace pillarwell::vaultapp
