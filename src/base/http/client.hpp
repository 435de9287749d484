// HTTP client on the event loop: libcurl's multi interface driven by Asio (curl's sockets
// watched by the loop, curl's timer as an Asio timer; no extra threads).
//
// One Client per backend. Keep-alive and HTTP/2 multiplexing are on; connections per host
// are capped. Requests are awaitable and cancellable (cancelling the awaiting coroutine
// removes the transfer); Shutdown() fails every transfer in flight and refuses new ones.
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

struct Result {
  Response response;
  // Set for transport failures (no response): connection refused, timeout, TLS, shutdown.
  errs::Error err;
};

struct ClientOptions {
  std::string base_url;
  size_t max_host_connections = 32;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
  bool verify_tls = true;
  // Extra CA bundle (PEM file); empty = the system trust store.
  std::string ca_file;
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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status code ("Not Found"); "" when unknown.
std::string_view ReasonPhrase(int status);
// Percent-encodes a query component.
std::string UrlEncode(std::string_view s);
// Joins a base URL and a relative reference the way the clients of this system need:
// exactly one "/" between them.
std::string JoinUrl(std::string_view base, std::string_view rel);

}  // namespace pillarwell::base::http
