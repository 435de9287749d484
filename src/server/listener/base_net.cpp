#include "server/listener/base_net.hpp"

namespace pillarwell::server::listener {

errs::Error BaseNet::NativeAddr() {
  realAddr.reset();
  if (Addr.find('%') != std::string::npos) return nullptr;  // zones are not addresses here
  asio::error_code ec;
  auto a = asio::ip::make_address(Addr, ec);
  if (!ec) realAddr = a;
  return nullptr;
}

}  // namespace pillarwell::server::listener
