#include "server/listener/conn_id.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

namespace pillarwell::server::listener {

errs::Result<socketmsg::Uuid> NewConnId() {
  std::array<uint8_t, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return {socketmsg::Uuid{}, errs::Error::New(std::string("random source failed: ") + buf)};
  }
  return {socketmsg::Uuid::FromRandomBytes(random), nullptr};
}

}  // namespace pillarwell::server::listener
