// Client: the connection to one NetBox instance (its configured settings).
#pragma once

#include <string>

namespace pillarwell::datasources::netbox {

struct Client {
  // NetBox root, with or without a trailing "/api".
  std::string BaseURL;
  // API token: 40 lower-case hexadecimal characters.
  std::string Token;
};

}  // namespace pillarwell::datasources::netbox
