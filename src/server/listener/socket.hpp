// Socket: the UNIX domain socket listener (the one listener kind that serves requests).
//
// Each connection carries one framed request and gets one framed response. Listen() runs the
// accept loop on the calling coroutine's executor until Stop(); each connection runs in its
// own task, and each command record of a request in its own task within it.
//
// Limits (SocketOptions; the configuration file sets them through the fields of Socket).
// Memory follows the bytes that arrived, never the sizes announced: a body is read as it
// comes, and the bytes a client never sent are never allocated. All connections together
// hold at most `memory_budget` bytes (request bytes received, answers being built and
// written), the connections of one user (peer uid) at most half of it; a request may announce at
// most `max_body` body bytes, hold at most `max_pairs` pairs and `max_commands` command records,
// and its answers may echo at most `max_echo` bytes of it; an answer may be at most `max_answer`
// bytes. A client past a bound gets an error answer and its connection is closed. At most
// `max_connections` connections are handled at once, at most `max_connections_per_uid` of them from
// one user (the peer's uid from SO_PEERCRED); a connection past either is answered with an error
// and closed. The header must arrive within `header_timeout` of the connection's start and the body
// within `body_timeout` of its size; writing an answer fails when the peer accepts no byte for
// `write_timeout`. A command that has not ended `command_timeout` after the request was read,
// or whose client hangs up, is stopped: its steps in flight finish, no new step starts, and
// the records not yet answered are answered with the error. After Stop(), Listen() waits up to
// `drain_timeout` for the connections in flight; then the commands still running are stopped
// and their records answered "service stopping" before the connections close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"
#include "server/listener/base_socket.hpp"
#include "socketmsg/uuid.hpp"

namespace pillarwell::server::listener {

struct SocketOptions {
  uint64_t max_body = 4ull << 20;
  uint64_t max_pairs = 4096;  // also bounds groups and records: 4 x max_pairs of them
  uint64_t max_commands = 64;
  uint64_t max_echo = 1ull << 20;
  uint64_t max_answer = 64ull << 20;
  uint64_t memory_budget = 256ull << 20;
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  size_t max_connections = 1024;
  size_t max_connections_per_uid = 256;
  // Memory is given back to the system (malloc_trim) when the last connection ends after
  // at least this many bytes were charged to the budget since the last time.
  uint64_t trim_after = 16ull << 20;
  std::chrono::milliseconds drain_timeout{30000};
  std::chrono::milliseconds command_timeout{120000};
  // Pause before accepting again after a passing failure (out of descriptors, memory).
  std::chrono::milliseconds accept_retry{100};
  // Source of connection identifiers; NewConnId (the system CSPRNG) when empty.
  std::function<errs::Result<socketmsg::Uuid>()> new_conn_id;
};

namespace detail {
struct SocketRuntime;
}

struct Socket : BaseSocket {
  // Settings of the configuration file; absent or 0 keeps the default of SocketOptions.
  // Sizes are bytes, timeouts seconds.
  std::optional<uint64_t> MemoryBudget;
  std::optional<uint64_t> MaxRequestSize;
  std::optional<uint64_t> MaxAnswerSize;
  std::optional<uint64_t> MaxEchoSize;
  std::optional<uint64_t> MaxPairs;
  std::optional<uint64_t> MaxCommands;
  std::optional<uint64_t> MaxConnections;
  std::optional<uint64_t> MaxConnectionsPerUid;
  std::optional<double> HeaderTimeout;
  std::optional<double> BodyTimeout;
  std::optional<double> WriteTimeout;
  std::optional<double> DrainTimeout;
  std::optional<double> CommandTimeout;

  void AddLogger(const std::vector<logging::LoggerPtr>& loggers) { AddLoggerAs("Socket", loggers); }
  // Nothing to prepare.
  errs::Error Setup() { return nullptr; }
  // With `Enable` set: binds `Path` and serves until Stop(). Without it: returns at once. A
  // failure to bind is logged and returned. Runs on the awaiting coroutine's executor; the
  // Socket must outlive the wait.
  base::ErrTask Listen();
  // Ends listening and removes the socket file. Call on the loop that runs Listen().
  errs::Error Stop();

  // Options set here are the base that the configured fields above override.
  void SetOptions(SocketOptions o) { opts_ = std::move(o); }
  // The options Listen() uses: SetOptions' (or the defaults) with the configured fields.
  SocketOptions Options() const;
  bool IsListening() const;
  // Connections being handled now.
  size_t ActiveConnections() const;

 private:
  SocketOptions opts_;
  std::shared_ptr<detail::SocketRuntime> rt_;
};

}  // namespace pillarwell::server::listener
