// Helpers for listener tests: a loop thread, short temporary socket paths, blocking clients
// and a command handler whose answers the tests control.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "errs/error.hpp"
#include "server/listener/command_handler.hpp"
#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

namespace pillarwell::errs {
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << (e ? "error \"" + e.Message() + "\"" : std::string("nil"));
}
}  // namespace pillarwell::errs

namespace pillarwell::testing {

// A fresh directory under /tmp (short enough for socket paths), removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pwl-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An io_context run by its own thread. Work is handed to it with Call / Spawn.
class LoopThread {
 public:
  LoopThread() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  base::Executor executor() { return ctx_.get_executor(); }

  // Runs `fn` on the loop and returns its result.
  template <class F>
  auto Call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<R> p;
    auto f = p.get_future();
    asio::post(ctx_, [&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return f.get();
  }

  // Starts the task made by `make` on the loop; the future gets its error.
  std::future<errs::Error> Spawn(std::function<base::ErrTask()> make) {
    auto p = std::make_shared<std::promise<errs::Error>>();
    auto f = p->get_future();
    asio::post(ctx_, [this, p, make] {
      base::Spawn(ctx_.get_executor(), make(), [p](errs::Error e) { p->set_value(e); });
    });
    return f;
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A blocking client connection; reads give up after 30 s so a broken server cannot hang
// the test run.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes the connection.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

using Pairs = std::vector<socketmsg::FieldValuePair>;

// One group holding one record per entry of `records`.
inline std::string EncodeRequest(const std::vector<Pairs>& records, bool checksum = true) {
  socketmsg::Request req;
  if (checksum) req.Checksum = 0;
  req.RecordGroups.resize(1);
  for (const auto& pairs : records) {
    socketmsg::RequestRecord r;
    r.Pairs = pairs;
    req.RecordGroups[0].Records.push_back(std::move(r));
  }
  return req.MarshalBinary().value;
}

// Connects, sends `request` and returns the whole answer.
inline std::string Exchange(const std::string& path, std::string_view request) {
  Client c(path);
  if (!c.Connected() || !c.Send(request)) return "";
  return c.ReadAll();
}

// The primary pairs of every answer record, in order, as "name=value".
inline std::vector<std::string> Primaries(const socketmsg::Response& r) {
  std::vector<std::string> out;
  for (const auto& g : r.RecordGroups) {
    for (const auto& rec : g.Records) {
      for (const auto& p : rec.Pairs) {
        out.push_back(p.Primary.Name.String() + "=" + p.Primary.Value.String());
      }
    }
  }
  return out;
}

// Answers from fixed texts. "inventory" waits until a "roster" command has answered, so
// that a request holding both shows completion order; "roles" waits for Release().
class FakeHandler final : public server::listener::CommandHandler {
 public:
  using Answer = server::listener::CommandAnswer;
  explicit FakeHandler(base::Executor ex) : executor_(std::move(ex)) {}

  base::Task<Answer> Inventory(socketmsg::RequestRecord rec) override {
    co_await Ev(roster_done_)->Wait();
    co_return Answer{"{\"inventory\":\"" + Ptrn(rec) + "\"}", nullptr};
  }
  base::Task<Answer> Roster(socketmsg::RequestRecord rec) override {
    (void)rec;
    Ev(roster_done_)->Set();
    co_return Answer{"{\"roster\":true}", nullptr};
  }
  base::Task<Answer> RoleList(socketmsg::RequestRecord rec) override {
    (void)rec;
    ++role_lists;
    co_return Answer{"[\"secret-role-value\"]", nullptr};
  }
  base::Task<Answer> Roles(socketmsg::RequestRecord rec) override {
    (void)rec;
    co_await Ev(release_)->Wait();
    co_return Answer{"", errs::Error::New("roles failed")};
  }
  // Lets waiting "roles" commands answer. Call on the loop.
  void Release() { Ev(release_)->Set(); }
  // "rolelst" commands run so far.
  std::atomic<int> role_lists{0};

 private:
  static std::string Ptrn(const socketmsg::RequestRecord& rec) {
    std::string p;
    for (const auto& pair : rec.Pairs) {
      if (pair.Name.String() == "ptrn") p = pair.Value.String();
    }
    return p;
  }
  std::shared_ptr<base::Event> Ev(std::shared_ptr<base::Event>& e) {
    if (!e) e = std::make_shared<base::Event>(executor_);
    return e;
  }

  base::Executor executor_;
  std::shared_ptr<base::Event> roster_done_;
  std::shared_ptr<base::Event> release_;
};

}  // namespace pillarwell::testing
