// HTTP client on the event loop: libcurl's multi interface driven by Asio (curl's sockets
// watched by the loop, curl's timer as an Asio timer; no extra threads).
//
// One Client per backend. Keep-alive and HTTP/2 multiplexing are on; connections per host
// are capped. Requests are awaitable and cancellable (cancelling the awaiting coroutine
// removes the transfer); Shutdown() fails every transfer in flight and refuses new ones.
//
// A Client belongs to one loop: create, use, shut down and destroy it on the loop's thread,
// and destroy it before its io_context. Destroying it with requests in flight is safe: they
// complete with ErrShutdown.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  // Absolute ("https://host/path") or relative to the client's base URL ("api/dcim/").
  std::string url;
  // Query parameters in order; a name may repeat. Names and values are URL-encoded here.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  // Overrides the client's whole-request timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  int status = 0;
  // "<code> <standard reason phrase>", e.g. "404 Not Found", whatever the HTTP version.
  std::string status_text;
  // Header names lower-cased, in arrival order.
  Headers headers;
  std::string body;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// The outcome of one request: `value` is the response; `err` is set for transport failures
// (no response): connection refused, timeout, TLS, shutdown. The response is then empty.
// The text is `<Method> "<url>": <cause>`, for example
// `Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`; it
// never holds a header value, and a password in the URL is shown as "xxxxx".
using Result = errs::Result<Response>;

// Causes a transport error may wrap (test with errs::Is).
extern const errs::Error ErrShutdown;      // the client was shut down or destroyed
extern const errs::Error ErrCanceled;      // the awaiting coroutine was cancelled
extern const errs::Error ErrTimeout;       // connect or whole-request timeout
extern const errs::Error ErrBodyTooLarge;  // response body above max_response_body
extern const errs::Error ErrBadRequest;    // the request could not be built (URL, header)

struct ClientOptions {
  std::string base_url;
  size_t max_host_connections = 32;
  // Zero means no limit (curl's meaning); keep both set in production.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
  // Response bodies above this size fail with ErrBodyTooLarge (a peer cannot exhaust memory).
  size_t max_response_body = size_t{256} << 20;
  bool verify_tls = true;
  // Extra CA bundle (PEM file); empty = the system trust store.
  std::string ca_file;
  // Reads (GET and LIST without a body) identical in method, URL, headers and timeout
  // share one request while that request waits for a connection: it is sent after every
  // caller that shares it began, so each gets an answer it could have got alone. Once the
  // request is being sent, a new identical read makes a request of its own.
  bool share_waiting_reads = false;
  // Which backend this client talks to, for the process's metrics: every request is counted
  // by service, method and status class, with its duration.
  enum class Service : uint8_t { NetBox, Vault, Licenses, Other } service = Service::Other;
};

class Client {
 public:
  Client(asio::any_io_executor ex, ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<Result> Do(Request req);
  // Fails every transfer in flight with an error and refuses new ones.
  void Shutdown();

  const ClientOptions& options() const;
  // Number of connections curl opened so far (for benchmarks and tests).
  size_t ConnectionsOpened() const;
  // Number of transfers in flight.
  size_t InFlight() const;
  // Number of requests that joined an identical waiting read (for benchmarks and tests).
  size_t SharedReads() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status code ("Not Found"); "" when unknown.
std::string_view ReasonPhrase(int status);
// "<code> <reason phrase>" ("404 Not Found"); just "<code>" for a code without a phrase.
std::string StatusText(int status);

// What a log line or an error text quotes of a response body.
inline constexpr size_t kMaxQuotedBody = 4096;
// `body` when it is at most kMaxQuotedBody bytes; otherwise its first kMaxQuotedBody bytes
// (cut before a UTF-8 sequence the cut would split) and " ... (N more bytes)".
std::string QuotedBody(std::string_view body);

}  // namespace pillarwell::base::http
