// The handler records carry to fetch more of themselves (see api.hpp).
#pragma once

#include <memory>

namespace pillarwell::datasources::netbox {

struct Api;
using ApiPtr = std::shared_ptr<const Api>;

}  // namespace pillarwell::datasources::netbox
