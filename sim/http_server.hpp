// HttpServer: a small threaded HTTP/1.1 server for the simulators.
//
// cpp-httplib rejects request methods it does not know (Vault clients send LIST), so the
// simulators carry their own server: one accept thread, one thread per connection,
// keep-alive, Content-Length and chunked request bodies, "Expect: 100-continue", and the
// ability to drop a connection without answering (fault injection). Stop() wakes every
// thread at once through an eventfd and joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pillarwell::sim {

// Case-insensitive header name comparison.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess>;

// One query parameter, decoded; order of the request is kept.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;     // as sent, upper case expected ("GET", "LIST", ...)
  std::string target;     // raw request target: path and query
  std::string path;       // percent-decoded path
  std::string raw_path;   // path as sent
  std::string raw_query;  // query as sent, without "?"
  QueryParams query;
  Headers headers;
  std::string body;
  std::string host;   // value of the Host header
  uint64_t conn = 0;  // number of the connection it came on (1, 2, ... per server)

  // First value of a header, or "" when absent.
  std::string Header(const std::string& name) const;
  // First value of a query parameter.
  bool HasParam(const std::string& name) const;
  std::string Param(const std::string& name) const;
  std::vector<std::string> Params(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection without writing anything.
  bool drop = false;

  void Json(int code, std::string text) {
    status = code;
    body = std::move(text);
    headers["Content-Type"] = "application/json";
  }
  void Text(int code, std::string text, std::string type = "text/plain; charset=utf-8") {
    status = code;
    body = std::move(text);
    headers["Content-Type"] = std::move(type);
  }
};

// "HTTP/1.1 <code> <standard reason phrase>\r\n" ("Unknown" for a code without one).
std::string StatusLine(int status);

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Called once the answer is complete, just before it is written (or the connection is
  // dropped), so a client that has the answer finds it reported.
  using Done = std::function<void(const HttpRequest&, const HttpResponse&)>;

  explicit HttpServer(Handler handler, Done done = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host:port (port 0 = any free port). Returns "" or an error text.
  std::string Listen(const std::string& host, int port);
  int Port() const { return port_; }
  // Starts the accept thread.
  void Start();
  // Stops accepting, closes every connection and joins all threads. Idempotent.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Conn* conn);
  void Reap(bool all);

  Handler handler_;
  Done done_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  uint64_t accepted_ = 0;  // connections accepted so far (accept thread only)
};

// Percent-decoding; "+" becomes a blank when `plus_is_space`.
std::string UrlDecode(std::string_view s, bool plus_is_space);
// Percent-encoding of a query component (unreserved characters kept).
std::string UrlEncode(std::string_view s);
// Splits "a=1&b=2" into decoded pairs.
QueryParams ParseQuery(std::string_view raw);

}  // namespace pillarwell::sim
