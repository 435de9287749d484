// HTTP: the monitoring listener. It serves exactly three things, never a command and never a
// secret: GET /metrics (the Prometheus text format, version 0.0.4), GET /healthz and
// GET /readyz (200 with a small JSON body, or 503 with the reasons).
//
// Plain HTTP on Addr:Port (Addr defaults to 127.0.0.1; the port must be set); HTTPS when
// `HTTPS` is true, with the first of CertChains/CertKeys as the server's certificate and
// client certificates handled as DoClientAuth says (none: not asked for; optional: asked for,
// any accepted; required: one must be sent, any accepted; validate: checked against
// ClientAuthAnchors when sent; full, the default: one must be sent and pass that check).
//
// Bounded like the socket: at most `max_connections` connections at once (more are closed
// at accept), a request head of at most `max_header` bytes (431 otherwise) that must arrive
// within `header_timeout` (TLS handshake included), an answer that must be taken within
// `write_timeout`. One request per connection (the answer says "Connection: close"). Any
// other path: 404; any method but GET and HEAD: 405.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "logging/logger.hpp"
#include "server/listener/base_http.hpp"
#include "server/listener/base_tls.hpp"

namespace pillarwell::server::listener {

// What /healthz and /readyz report. The service gives the listener one (see SetHealthCheck);
// without one both answer 503 "not set up".
class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  // The problems found, empty when healthy. `ready` adds the readiness conditions (the data
  // sources are set up). Must not throw; may wait for a backend (the listener bounds it).
  virtual base::Task<std::vector<std::string>> Problems(bool ready) = 0;
};

struct HttpOptions {
  size_t max_connections = 64;
  size_t max_header = 8 << 10;
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  // A health check that takes longer is answered 503 "health check timed out".
  std::chrono::milliseconds health_timeout{5000};
  std::chrono::milliseconds drain_timeout{2000};
};

namespace detail {
struct HttpRuntime;
}

struct HTTP : BaseHTTP, BaseTls {
  std::optional<bool> HTTPS;

  void AddLogger(const std::vector<logging::LoggerPtr>& loggers) { AddLoggerAs("HTTP", loggers); }
  // Nothing to prepare.
  errs::Error Setup() { return nullptr; }
  // With `Enable` set: binds Addr:Port (TLS set up first when HTTPS) and serves until Close
  // (or Stop without linger). A failure to set up or bind is logged and returned.
  base::ErrTask Listen();
  // Marks the service as stopping (/healthz and /readyz answer 503 "stopping"); closes the
  // listener at once unless it lingers (SetLinger), when Close() ends it.
  errs::Error Stop();
  // Ends listening; Listen returns once its connections are done (or the drain timed out).
  void Close();
  // Keep serving after Stop until Close (the service closes it once its socket has
  // drained, so probes see "stopping" while answers are still being sent).
  void SetLinger(bool on) { linger_ = on; }

  void SetHealthCheck(std::shared_ptr<HealthCheck> h);
  void SetOptions(HttpOptions o);
  // The port bound (after Listen has bound it; 0 before).
  uint16_t BoundPort() const;

 private:
  bool linger_ = false;
  bool stopping_ = false;
  bool closed_early_ = false;  // Close before Listen: Listen binds and ends at once
  HttpOptions opts_;
  std::shared_ptr<HealthCheck> health_;
  std::shared_ptr<detail::HttpRuntime> rt_;
};

}  // namespace pillarwell::server::listener
