// TlsSocket: the TLS network socket listener. It accepts its settings but serves nothing.
#pragma once

#include "server/listener/base_net.hpp"
#include "server/listener/base_tls.hpp"

namespace pillarwell::server::listener {

struct TlsSocket : BaseNet, BaseTls {};

}  // namespace pillarwell::server::listener
