// One query's request state (see api.hpp), named where the whole of it is not needed.
#pragma once

#include <memory>

namespace pillarwell::datasources::netbox {

struct Api;
using ApiPtr = std::shared_ptr<const Api>;

}  // namespace pillarwell::datasources::netbox
