// Loopback servers for the HTTP client tests: an httplib server on its own thread, a raw
// TCP server for what httplib cannot do (custom methods, raw status lines, silence), a
// listener whose accept queue is full, and a throw-away TLS certificate.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pillarwell::base::http::testing {

// httplib::Server (or SSLServer) on 127.0.0.1, port 0, served by its own thread with a
// pool big enough for every connection a test opens.
class HttpServer {
 public:
  explicit HttpServer(std::unique_ptr<httplib::Server> svr = nullptr);
  ~HttpServer();
  httplib::Server& svr() { return *svr_; }
  // Binds and starts serving; register the handlers first.
  void Start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> svr_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A plain TCP server on 127.0.0.1. Each request (head + Content-Length body) goes to the
// responder; its answer is written and the connection closed. A responder returning
// nullopt leaves the client waiting forever.
class RawServer {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string& head)>;
  explicit RawServer(Responder respond);
  ~RawServer();
  int port() const { return port_; }
  std::string url() const;
  size_t accepted() const { return accepted_; }
  // Connections the client closed while still waiting for an answer.
  size_t closed_by_client() const { return closed_by_client_; }
  std::vector<std::string> heads() const;

 private:
  void Loop();
  Responder respond_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> closed_by_client_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A listening socket whose accept queue is full: a new connection never completes.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 with its key; the PEM is also written to a file.
class TestCert {
 public:
  TestCert();
  ~TestCert();
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& pem_path() const { return pem_path_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string dir_;
  std::string pem_path_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

}  // namespace pillarwell::base::http::testing
