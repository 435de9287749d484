// Client: the connection to the license-inventory service (its configured settings).
#pragma once

#include <string>

namespace pillarwell::datasources::licenses {

struct Client {
  // Service root, with or without a trailing "/api/v1".
  std::string BaseURL;
  // Bearer token of the service's API.
  std::string Token;
};

}  // namespace pillarwell::datasources::licenses
