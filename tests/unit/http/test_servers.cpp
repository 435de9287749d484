#include "test_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace pillarwell::base::http::testing {
namespace {

int Listen(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) off += static_cast<size_t>(n);
  }
  return true;
}

// Length of a complete request (head + Content-Length body) at the start of `buf`, or 0.
size_t RequestLength(const std::string& buf, std::string* head) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  *head = buf.substr(0, end);
  size_t body = 0;
  std::string lower = *head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
    body = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
  }
  size_t total = end + 4 + body;
  return buf.size() >= total ? total : 0;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<httplib::Server> svr)
    : svr_(svr ? std::move(svr) : std::make_unique<httplib::Server>()) {
  tls_ = dynamic_cast<httplib::SSLServer*>(svr_.get()) != nullptr;
  svr_->new_task_queue = [] { return new httplib::ThreadPool(96); };
  svr_->set_keep_alive_max_count(1'000'000);
  svr_->set_keep_alive_timeout(5);
  svr_->set_tcp_nodelay(true);
}

HttpServer::~HttpServer() {
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::Start() {
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("httplib bind");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
}

std::string HttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

RawServer::RawServer(Responder respond) : respond_(std::move(respond)) {
  listen_fd_ = Listen(64);
  port_ = PortOf(listen_fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listen_fd_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void RawServer::Loop() {
  struct Conn {
    std::string buf;
    bool silent = false;
  };
  std::map<int, Conn> conns;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns[fd];
        ++accepted_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      Conn& c = conns[fd];
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (c.silent) ++closed_by_client_;
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      c.buf.append(chunk, static_cast<size_t>(n));
      std::string head;
      if (c.silent || RequestLength(c.buf, &head) == 0) continue;
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      auto answer = respond_(head);
      if (!answer) {
        c.silent = true;
        continue;
      }
      WriteAll(fd, *answer);
      ::close(fd);
      conns.erase(fd);
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
}

FullListener::FullListener() {
  listen_fd_ = Listen(0);
  port_ = PortOf(listen_fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // With a backlog of 0 the queue holds one connection; a few more make sure it is full
  // (those stay in SYN-SENT, as will the client under test).
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
    if (i == 0) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 5000);
    }
  }
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

TestCert::TestCert() {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert_, key_, EVP_sha256());

  char tmpl[] = "/tmp/pw-http-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  pem_path_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(pem_path_.c_str(), "w");
  PEM_write_X509(f, cert_);
  std::fclose(f);
}

TestCert::~TestCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int ClosedPort() {
  int fd = Listen(1);
  int port = PortOf(fd);
  ::close(fd);
  return port;
}

}  // namespace pillarwell::base::http::testing
