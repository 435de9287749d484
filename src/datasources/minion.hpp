// Minion: one minion's joined inventory record — its NetBox device or virtual machine, its
// Vault secret record (with role, cluster, tenant and shared secrets) and its licenses. The
// "inventory" command renders it; roster building derives Salt SSH entries from it.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/gojson.hpp"
#include "datasources/licenses/license.hpp"
#include "datasources/netbox/server.hpp"
#include "datasources/roster_config.hpp"
#include "datasources/vault/minion.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources {

struct Minion {
  std::string ID;                                 // "ID"
  std::shared_ptr<netbox::InventoryItem> NetBox;  // "netbox"
  vault::MinionPtr Vault;                         // "vault"
  std::optional<licenses::Minion> Licensing;      // "licensing"
  bool IsVirtual = false;                         // "is_virtual"

  // The Salt SSH roster entry of this minion, built from the first present default entry
  // (none: an empty one): host from NetBox, password from Vault, custom fields applied.
  // Warnings about custom-field values go to `log` when given.
  errs::Result<std::optional<RosterMinion>> Roster(
      std::initializer_list<const std::optional<RosterMinion>*> defaults,
      logging::Logger* log = nullptr) const;
};

void WriteJson(base::gojson::Writer& w, const Minion& m);
std::string ToJson(const Minion& m);
// Reads the JSON form back: "ID" (text), "vault", "is_virtual" (boolean) and "netbox" must
// be present ("netbox" read as a VM when "is_virtual", else as a device); "licensing" is kept
// only when it holds a license. The first failure is returned; `out` is then unchanged.
errs::Error UnmarshalJSON(const nlohmann::json& j, Minion& out);

}  // namespace pillarwell::datasources
