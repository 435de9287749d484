#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http/client.hpp"

namespace pillarwell::sim {
namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxBodyBytes = 64u << 20;
constexpr int kIdleTimeoutMs = 120'000;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads from a connection with a buffer; waits on the socket and the wake-up fd.
class Reader {
 public:
  Reader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // Ensures at least `n` bytes beyond pos are buffered. False on EOF/error/stop.
  bool Fill(size_t n, int timeout_ms) {
    while (buf_.size() - pos_ < n) {
      if (!ReadSome(timeout_ms)) return false;
    }
    return true;
  }
  // Reads until `delim` is in the buffer; returns its index relative to pos, or npos.
  size_t FindOrRead(std::string_view delim, size_t cap, int timeout_ms) {
    for (;;) {
      size_t at = buf_.find(delim, pos_);
      if (at != std::string::npos) return at - pos_;
      if (buf_.size() - pos_ > cap) return std::string::npos;
      if (!ReadSome(timeout_ms)) return std::string::npos;
    }
  }
  std::string Take(size_t n) {
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return out;
  }
  bool Buffered() const { return buf_.size() > pos_; }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(fds, 2, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    if (fds[1].revents) return false;
    char tmp[16384];
    ssize_t got;
    do {
      got = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(got));
    return true;
  }

  int fd_;
  int wake_fd_;
  std::string buf_;
  size_t pos_ = 0;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteSimple(int fd, int status) {
  std::string out = StatusLine(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  WriteAll(fd, out);
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool HttpRequest::HasParam(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return true;
  }
  return false;
}

std::string HttpRequest::Param(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> HttpRequest::Params(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string StatusLine(int status) {
  std::string_view phrase = base::http::ReasonPhrase(status);
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(phrase.empty() ? std::string_view("Unknown") : phrase) + "\r\n";
}

std::string UrlDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string UrlEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(UrlDecode(part, true), "");
    } else {
      out.emplace_back(UrlDecode(part.substr(0, eq), true), UrlDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

HttpServer::HttpServer(Handler handler, Done done)
    : handler_(std::move(handler)), done_(std::move(done)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string HttpServer::Listen(const std::string& host, int port) {
  if (wake_fd_ < 0) return "eventfd: " + std::string(strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return "not an IPv4 address: " + host;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + std::string(strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = "bind " + host + ":" + std::to_string(port) + ": " + strerror(errno);
    ::close(fd);
    return err;
  }
  if (::listen(fd, 1024) != 0) {
    std::string err = "listen: " + std::string(strerror(errno));
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return {};
}

void HttpServer::Start() {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) {
    return;
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  Reap(true);
}

void HttpServer::Reap(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (stopping_ || fds[1].revents) break;
    Reap(false);
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->id = ++accepted_;
    Conn* raw = conn.get();
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      Serve(raw);
      ::close(raw->fd);
      raw->done = true;
    });
  }
}

void HttpServer::Serve(Conn* conn) {
  Reader rd(conn->fd, wake_fd_);
  while (!stopping_) {
    size_t head_len = rd.FindOrRead("\r\n\r\n", kMaxHeaderBytes, kIdleTimeoutMs);
    if (head_len == std::string::npos) {
      if (rd.Buffered()) WriteSimple(conn->fd, 431);
      return;
    }
    std::string head = rd.Take(head_len + 4);
    HttpRequest req;
    req.conn = conn->id;
    // Request line.
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      WriteSimple(conn->fd, 400);
      return;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    if (version.rfind("HTTP/1.", 0) != 0) {
      WriteSimple(conn->fd, 400);
      return;
    }
    // Headers.
    size_t at = eol + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos || next == at) break;
      std::string h = head.substr(at, next - at);
      at = next + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Trim(h.substr(0, colon));
      std::string value = Trim(h.substr(colon + 1));
      auto [it, inserted] = req.headers.emplace(name, value);
      if (!inserted) it->second += ", " + value;
    }
    req.host = req.Header("Host");
    size_t q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
    // An absolute-form target ("http://host/path") is reduced to its path.
    if (req.raw_path.rfind("http://", 0) == 0 || req.raw_path.rfind("https://", 0) == 0) {
      size_t slash = req.raw_path.find('/', req.raw_path.find("//") + 2);
      req.raw_path = slash == std::string::npos ? "/" : req.raw_path.substr(slash);
    }
    req.path = UrlDecode(req.raw_path, false);
    req.query = ParseQuery(req.raw_query);

    bool keep_alive = version == "HTTP/1.1";
    std::string connection = req.Header("Connection");
    if (IEquals(connection, "close")) keep_alive = false;
    if (IEquals(connection, "keep-alive")) keep_alive = true;

    // Body.
    if (IEquals(req.Header("Expect"), "100-continue")) {
      if (!WriteAll(conn->fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    std::string te = req.Header("Transfer-Encoding");
    if (!te.empty() && te.find("chunked") != std::string::npos) {
      for (;;) {
        size_t n = rd.FindOrRead("\r\n", 1024, kIdleTimeoutMs);
        if (n == std::string::npos) return;
        std::string size_line = rd.Take(n + 2);
        size_t chunk = std::strtoull(size_line.c_str(), nullptr, 16);
        if (req.body.size() + chunk > kMaxBodyBytes) {
          WriteSimple(conn->fd, 413);
          return;
        }
        if (chunk == 0) {
          // Trailers end with an empty line.
          for (;;) {
            size_t t = rd.FindOrRead("\r\n", kMaxHeaderBytes, kIdleTimeoutMs);
            if (t == std::string::npos) return;
            rd.Take(t + 2);
            if (t == 0) break;
          }
          break;
        }
        if (!rd.Fill(chunk + 2, kIdleTimeoutMs)) return;
        req.body += rd.Take(chunk);
        rd.Take(2);
      }
    } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      size_t len = std::strtoull(cl.c_str(), nullptr, 10);
      if (len > kMaxBodyBytes) {
        WriteSimple(conn->fd, 413);
        return;
      }
      if (!rd.Fill(len, kIdleTimeoutMs)) return;
      req.body = rd.Take(len);
    }

    HttpResponse res;
    handler_(req, res);
    // Reported before the answer goes out: whoever sees the answer also sees the report.
    if (done_) done_(req, res);
    if (res.drop) {
      ::shutdown(conn->fd, SHUT_RDWR);
      return;
    }
    std::string out = StatusLine(res.status);
    bool no_body = res.status == 204 || res.status == 304 || req.method == "HEAD";
    for (const auto& [k, v] : res.headers) {
      if (IEquals(k, "Content-Length") || IEquals(k, "Connection")) continue;
      out += k + ": " + v + "\r\n";
    }
    if (res.status != 204 && res.status != 304) {
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!no_body) out += res.body;
    if (!WriteAll(conn->fd, out) || !keep_alive) return;
  }
}

}  // namespace pillarwell::sim
