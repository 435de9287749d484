// Failures of accept(2) that pass: the listener's loop pauses and accepts again instead of
// ending (out of descriptors or memory, a connection aborted before it was taken, a signal).
#pragma once

#include <asio/error_code.hpp>
#include <cerrno>

namespace pillarwell::server::listener::detail {

inline bool IsPassingAcceptError(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace pillarwell::server::listener::detail
