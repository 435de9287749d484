// Asio's TLS layer is compiled once, here (ASIO_SEPARATE_COMPILATION), for the HTTP listener.
#include <asio/ssl/impl/src.hpp>
