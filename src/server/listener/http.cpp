#include "server/listener/http.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/gojson.hpp"
#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"
#include "server/listener/accept_errors.hpp"
#include "server/listener/command_table.hpp"

namespace pillarwell::server::listener {
namespace detail {

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct HttpRuntime {
  explicit HttpRuntime(base::Executor e) : ex(e), conns(e) {}
  base::Executor ex;
  logging::LoggerPtr log;
  HttpOptions opts;
  std::shared_ptr<HealthCheck> health;
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  base::Gate conns;
  bool run = false;
  bool stopping = false;
  uint16_t port = 0;
  std::string where;     // "addr:port", for the log
  uint64_t refused = 0;  // connections closed at the cap since it last had room

  void CloseAcceptor() {
    run = false;
    if (acceptor && acceptor->is_open()) {
      asio::error_code ec;
      acceptor->close(ec);
    }
  }
};

namespace {

// One connection: its stream and a deadline timer that closes the socket when it fires.
template <class Stream>
struct HttpConn : std::enable_shared_from_this<HttpConn<Stream>> {
  template <class... A>
  explicit HttpConn(Tcp::socket s, A&&... a)
      : stream(std::move(s), std::forward<A>(a)...), timer(stream.get_executor()) {}

  Tcp::socket& Lowest() {
    if constexpr (std::is_same_v<Stream, Tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  }
  void Arm(std::chrono::milliseconds d) {
    const uint64_t g = ++gen;
    timer.expires_after(d);
    timer.async_wait([self = this->shared_from_this(), g](asio::error_code ec) {
      if (ec || g != self->gen) return;
      asio::error_code ignored;
      self->Lowest().close(ignored);
    });
  }
  void Close() {
    ++gen;
    timer.cancel();
    asio::error_code ignored;
    Lowest().close(ignored);
  }

  Stream stream;
  asio::steady_timer timer;
  uint64_t gen = 0;
};

struct Answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string extra;  // more header lines, each ending in CRLF
};

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string Serialize(const Answer& a, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(Reason(a.status)) +
                    "\r\nContent-Type: " + a.content_type +
                    "\r\nContent-Length: " + std::to_string(a.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n" + a.extra + "\r\n";
  if (!head) out += a.body;
  return out;
}

Answer Plain(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The health answer: {"status":"ok"} or {"status":"unavailable","problems":[...]}.
Answer HealthAnswer(const std::vector<std::string>& problems) {
  Answer a;
  a.content_type = "application/json";
  if (problems.empty()) {
    a.body = "{\"status\":\"ok\"}\n";
    return a;
  }
  a.status = 503;
  a.body = "{\"status\":\"unavailable\",\"problems\":[";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) a.body += ",";
    base::gojson::AppendQuoted(a.body, problems[i]);
  }
  a.body += "]}\n";
  return a;
}

base::Task<std::vector<std::string>> Health(std::shared_ptr<HttpRuntime> rt, bool ready) {
  std::vector<std::string> problems;
  if (rt->stopping) problems.emplace_back("stopping");
  if (!rt->health) {
    problems.emplace_back("not set up");
    co_return problems;
  }
  auto found = co_await base::WithDeadline(rt->health->Problems(ready), rt->opts.health_timeout);
  if (!found) {
    problems.emplace_back("health check timed out");
  } else {
    for (auto& p : *found) problems.push_back(std::move(p));
  }
  co_return problems;
}

// The request line of a head: method and path (without the query).
struct RequestLine {
  std::string method;
  std::string path;
  bool ok = false;
};

RequestLine ParseRequestLine(std::string_view head) {
  RequestLine r;
  const auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return r;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return r;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.substr(0, 7) != "HTTP/1." || sp1 == 0 || target.empty()) return r;
  r.method = std::string(line.substr(0, sp1));
  r.path = std::string(target.substr(0, target.find('?')));
  r.ok = true;
  return r;
}

template <class Stream>
base::Task<void> Serve(std::shared_ptr<HttpRuntime> rt, std::shared_ptr<HttpConn<Stream>> c) {
  const HttpOptions& o = rt->opts;
  c->Arm(o.header_timeout);
  if constexpr (!std::is_same_v<Stream, Tcp::socket>) {
    auto [ec] = co_await c->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      rt->log->Debug("server.listenerTypes.HTTP.handleConn: TLS handshake on %v failed: %v",
                     rt->where, ec.message());
      co_return;
    }
  }
  std::string head;
  auto [rec, n] = co_await asio::async_read_until(
      c->stream, asio::dynamic_buffer(head, o.max_header), "\r\n\r\n", kTuple);
  Answer a;
  RequestLine req;
  if (rec == asio::error::not_found) {
    a = Plain(431, "request head too large\n");
  } else if (rec) {
    co_return;  // gone, timed out or not HTTP at all: nothing to answer
  } else if (req = ParseRequestLine(std::string_view(head).substr(0, n)); !req.ok) {
    a = Plain(400, "bad request\n");
  } else if (req.path != "/metrics" && req.path != "/healthz" && req.path != "/readyz") {
    a = Plain(404, "not found\n");
  } else if (req.method != "GET" && req.method != "HEAD") {
    a = Plain(405, "method not allowed\n");
    a.extra = "Allow: GET, HEAD\r\n";
  } else if (req.path == "/metrics") {
    a.content_type = "text/plain; version=0.0.4; charset=utf-8";
    const auto names = CommandMetricNames();
    a.body = metrics::Render(names);
  } else {
    a = HealthAnswer(co_await Health(rt, req.path == "/readyz"));
  }
  c->Arm(o.write_timeout);
  auto [wec, wn] = co_await asio::async_write(
      c->stream, asio::buffer(Serialize(a, req.method == "HEAD")), kTuple);
  if (!wec) {
    if constexpr (!std::is_same_v<Stream, Tcp::socket>) {
      (void)co_await c->stream.async_shutdown(kTuple);
    }
  }
  c->Close();
}

base::Task<void> HandleConn(std::shared_ptr<HttpRuntime> rt, Tcp::socket sock) {
  if (rt->tls) {
    auto c = std::make_shared<HttpConn<TlsStream>>(std::move(sock), *rt->tls);
    co_await Serve(rt, c);
    c->Close();
  } else {
    auto c = std::make_shared<HttpConn<Tcp::socket>>(std::move(sock));
    co_await Serve(rt, c);
    c->Close();
  }
}

errs::Error TlsError(std::string what, const asio::error_code& ec) {
  return errs::Error::New("HTTPS: " + what + ": " + ec.message());
}

// The server's TLS context from the TLS settings.
errs::Error MakeTls(const HTTP& h, asio::ssl::context& ctx) {
  if (h.CertChains.empty() || h.CertKeys.empty()) {
    return errs::Error::New("HTTPS: a certificate chain and its key are required");
  }
  asio::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                  ec);
  if (ctx.use_certificate_chain_file(h.CertChains[0], ec); ec) {
    return TlsError("certificate chain " + h.CertChains[0], ec);
  }
  if (ctx.use_private_key_file(h.CertKeys[0], asio::ssl::context::pem, ec); ec) {
    return TlsError("key " + h.CertKeys[0], ec);
  }
  const std::string mode = h.DoClientAuth.value_or("full");
  if (mode == "none") {
    ctx.set_verify_mode(asio::ssl::verify_none);
    return nullptr;
  }
  for (const auto& anchor : h.ClientAuthAnchors) {
    if (ctx.load_verify_file(anchor, ec); ec) return TlsError("client CA " + anchor, ec);
  }
  const auto accept_any = [](bool, asio::ssl::verify_context&) { return true; };
  if (mode == "optional") {
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.set_verify_callback(accept_any);
  } else if (mode == "required") {
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    ctx.set_verify_callback(accept_any);
  } else if (mode == "validate") {
    ctx.set_verify_mode(asio::ssl::verify_peer);
  } else if (mode == "full" || mode.empty()) {
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  } else {
    return errs::Error::New("HTTPS: unknown client authentication \"" + mode + "\"");
  }
  return nullptr;
}

base::ErrTask AcceptLoop(std::shared_ptr<HttpRuntime> rt) {
  logging::Logger& log = *rt->log;
  log.Info("server.listenerTypes.HTTP.Listen: Serving metrics and health on %v%s.", rt->where,
           rt->tls ? " (HTTPS)" : "");
  errs::Error result;
  while (rt->run && rt->acceptor && rt->acceptor->is_open()) {
    auto [ec, sock] = co_await rt->acceptor->async_accept(kTuple);
    if (ec) {
      if (!rt->run || ec == asio::error::operation_aborted) break;
      if (IsPassingAcceptError(ec)) {
        log.Err("server.listenerTypes.HTTP.Listen: Error when accepting on %v (retrying): %v",
                rt->where, ec.message());
        co_await base::Sleep(std::chrono::milliseconds(100));
        continue;
      }
      result = errs::Error::New("accept tcp " + rt->where + ": " + ec.message());
      log.Err("server.listenerTypes.HTTP.Listen: %v", result);
      break;
    }
    if (rt->conns.Count() >= rt->opts.max_connections) {
      if (rt->refused++ == 0) {
        log.Warning(
            "server.listenerTypes.HTTP.Listen: Closing connections on %v at the limit of %d "
            "connections; further ones are not logged until a connection ends.",
            rt->where, rt->opts.max_connections);
      }
      asio::error_code ignored;
      sock.close(ignored);
      continue;
    }
    if (!rt->conns.Enter()) {
      asio::error_code ignored;
      sock.close(ignored);
      continue;
    }
    asio::co_spawn(rt->ex, HandleConn(rt, std::move(sock)), [rt](std::exception_ptr ep) {
      rt->conns.Leave();
      rt->refused = 0;
      if (ep) {
        rt->log->Err("server.listenerTypes.HTTP.handleConn: Connection task failed: %v",
                     base::ErrorFromException(ep));
      }
    });
  }
  rt->CloseAcceptor();
  rt->conns.Close();
  (void)co_await base::WithDeadline(rt->conns.WaitIdle(), rt->opts.drain_timeout);
  log.Info("server.listenerTypes.HTTP.Listen: Stopped serving on %v.", rt->where);
  co_return result;
}

}  // namespace
}  // namespace detail

base::ErrTask HTTP::Listen() {
  if (!IsEnabled()) co_return nullptr;
  auto rt = std::make_shared<detail::HttpRuntime>(co_await asio::this_coro::executor);
  rt->log = log ? log : std::make_shared<logging::NullLogger>();
  rt->opts = opts_;
  rt->health = health_;
  rt->stopping = stopping_;
  rt_ = rt;
  errs::Error err;
  asio::ip::address addr = asio::ip::make_address_v4("127.0.0.1");
  if (!Addr.empty()) {
    asio::error_code ec;
    addr = asio::ip::make_address(Addr, ec);
    if (ec) err = errs::Error::New("HTTP listener: \"" + Addr + "\" is not an IP address");
  }
  if (!err && Port == 0) err = errs::Error::New("HTTP listener: no port configured");
  const detail::Tcp::endpoint ep(addr, Port);
  rt->where = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(Port)
                           : addr.to_string() + ":" + std::to_string(Port);
  if (!err && HTTPS.value_or(false)) {
    rt->tls.emplace(asio::ssl::context::tls_server);
    err = detail::MakeTls(*this, *rt->tls);
  }
  if (!err) {
    asio::error_code ec;
    rt->acceptor.emplace(rt->ex);
    if (rt->acceptor->open(ep.protocol(), ec); !ec) {
      rt->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      rt->acceptor->bind(ep, ec);
    }
    if (!ec) rt->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      err = errs::Error::New("listen tcp " + rt->where + ": " + ec.message());
      rt->acceptor.reset();
    } else {
      rt->port = rt->acceptor->local_endpoint(ec).port();
    }
  }
  if (err) {
    rt->log->Err("server.listenerTypes.HTTP.Listen: Received error on setting up %v: %v", rt->where,
                 err);
    co_return err;
  }
  rt->run = !closed_early_;
  co_return co_await detail::AcceptLoop(rt);
}

errs::Error HTTP::Stop() {
  stopping_ = true;
  if (rt_) rt_->stopping = true;
  if (!linger_) Close();
  return nullptr;
}

void HTTP::Close() {
  if (rt_) {
    rt_->CloseAcceptor();
  } else {
    closed_early_ = true;
  }
}

void HTTP::SetHealthCheck(std::shared_ptr<HealthCheck> h) {
  health_ = h;
  if (rt_) rt_->health = std::move(h);
}

void HTTP::SetOptions(HttpOptions o) { opts_ = std::move(o); }

uint16_t HTTP::BoundPort() const { return rt_ ? rt_->port : 0; }

}  // namespace pillarwell::server::listener
