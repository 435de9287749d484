// Socket: the UNIX domain socket listener (the one listener kind that serves requests).
//
// Each connection carries one framed request and gets one framed response. Listen() runs the
// accept loop on the calling coroutine's executor until Stop(); each connection runs in its
// own task, and each command record of a request in its own task within it.
//
// Limits (SocketOptions): a request may announce at most `max_body` body bytes (a larger
// announcement gets an error response and the connection is closed without allocating); the
// header must arrive within `header_timeout` of the connection's start and the body within
// `body_timeout` of its size; a response must be written within `write_timeout`; at most
// `max_connections` connections are handled at once (further clients wait in the kernel's
// backlog until a slot frees). After Stop(), Listen() waits up to `drain_timeout` for the
// connections in flight before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "logging/logger.hpp"
#include "server/listener/base_socket.hpp"
#include "socketmsg/uuid.hpp"

namespace pillarwell::server::listener {

struct SocketOptions {
  uint64_t max_body = 64ull << 20;
  uint64_t max_elements = 1ull << 20;
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  size_t max_connections = 1024;
  std::chrono::milliseconds drain_timeout{10000};
  // Pause before accepting again after a passing failure (out of descriptors, memory).
  std::chrono::milliseconds accept_retry{100};
  // Source of connection identifiers; NewConnId (the system CSPRNG) when empty.
  std::function<std::pair<socketmsg::Uuid, errs::Error>()> new_conn_id;
};

namespace detail {
struct SocketRuntime;
}

struct Socket : BaseSocket {
  void AddLogger(const std::vector<logging::LoggerPtr>& loggers) { AddLoggerAs("Socket", loggers); }
  // Nothing to prepare.
  errs::Error Setup() { return nullptr; }
  // With `Enable` set: binds `Path` and serves until Stop(). Without it: returns at once. A
  // failure to bind is logged and returned. Runs on the awaiting coroutine's executor; the
  // Socket must outlive the wait.
  base::ErrTask Listen();
  // Ends listening and removes the socket file. Call on the loop that runs Listen().
  errs::Error Stop();

  void SetOptions(SocketOptions o) { opts_ = std::move(o); }
  const SocketOptions& Options() const { return opts_; }
  bool IsListening() const;
  // Connections being handled now.
  size_t ActiveConnections() const;

 private:
  SocketOptions opts_;
  std::shared_ptr<detail::SocketRuntime> rt_;
};

}  // namespace pillarwell::server::listener
