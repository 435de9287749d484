// DataSources: the set of the three outside-source clients.
#pragma once

#include <memory>

#include "datasources/licenses/client.hpp"
#include "datasources/netbox/client.hpp"
#include "datasources/vault/client.hpp"

namespace pillarwell::datasources {

struct DataSources {
  // Shared pointers: a copy of the set (the request handler) refers to the same clients, and
  // an absent section is a null pointer.
  std::shared_ptr<netbox::Client> NetBox;
  std::shared_ptr<licenses::Client> Licenses;
  std::shared_ptr<vault::Client> Vault;
};

}  // namespace pillarwell::datasources
