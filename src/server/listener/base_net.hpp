// BaseNet: the settings of a listener on an IP address and port.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "errs/error.hpp"
#include "server/listener/base_server.hpp"

namespace pillarwell::server::listener {

struct BaseNet : BaseServer {
  // IPv4 or IPv6 address literal.
  std::string Addr;
  // 0 means not configured.
  uint16_t Port = 0;

  // Run time: `Addr` parsed by NativeAddr; absent when it is not an address literal.
  std::optional<asio::ip::address> realAddr;

  // Parses `Addr` into `realAddr` (IPv4 dotted quad or IPv6 text, no zone). Always succeeds.
  errs::Error NativeAddr();
};

}  // namespace pillarwell::server::listener
