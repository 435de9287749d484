#include "server/listener/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "server/listener/conn_id.hpp"
#include "server/listener/err_response.hpp"
#include "server/listener/request_framer.hpp"
#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

namespace pillarwell::server::listener {
namespace detail {

using Proto = asio::local::stream_protocol;
using Conn = Proto::socket;
using base::Clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct SocketRuntime {
  explicit SocketRuntime(base::Executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  std::string path;
  logging::LoggerPtr log;
  CommandContext commands;
  SocketOptions opts;
  std::optional<Proto::acceptor> acceptor;  // the listening socket while it is held
  std::atomic<bool> run{false};
  size_t active = 0;
  // Wakes the accept loop when a connection ends or Stop() runs.
  asio::steady_timer wake;
  // Identity of the socket file we bound, so that only that file is removed.
  bool owns_file = false;
  dev_t dev = 0;
  ino_t ino = 0;

  void Wake() { wake.cancel(); }

  void RemoveFile() {
    if (!owns_file) return;
    owns_file = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  void CloseListener() {
    if (acceptor && acceptor->is_open()) {
      asio::error_code ec;
      acceptor->close(ec);
    }
    RemoveFile();
  }
};

namespace {

// A system error text with its first letter in lower case ("address already in use").
std::string Lower(std::string reason) {
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = reason[0] - 'A' + 'a';
  return reason;
}

// Error texts in the style of the system's other network errors:
// "<op> unix <path>: [<call>: ]<reason>".
errs::Error NetError(std::string_view op, const std::string& path, const std::string& reason) {
  return errs::Error::New(std::string(op) + " unix " + path + ": " + Lower(reason));
}

std::string CallError(const char* call, int err) {
  return std::string(call) + ": " + Lower(std::error_code(err, std::system_category()).message());
}

// Creates, binds and listens; returns the descriptor.
std::pair<int, errs::Error> OpenListener(SocketRuntime& rt) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = rt.path;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return {-1, NetError("listen", path, "bind: invalid argument")};
  }
  const bool abstract = path[0] == '@';
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, NetError("listen", path, CallError("socket", errno))};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    return {-1, NetError("listen", path, CallError("bind", e))};
  }
  if (!abstract) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      rt.owns_file = true;
      rt.dev = st.st_dev;
      rt.ino = st.st_ino;
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    rt.RemoveFile();
    return {-1, NetError("listen", path, CallError("listen", e))};
  }
  return {fd, nullptr};
}

// "local '<path>'; peer pid P, uid U, gid G" (the peer's credentials as the kernel saw them).
std::string DescribeConn(Conn& c, const std::string& path) {
  std::string out = "local '" + path + "'";
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    out += "; peer pid " + std::to_string(cred.pid) + ", uid " + std::to_string(cred.uid) +
           ", gid " + std::to_string(cred.gid);
  }
  return out;
}

// Failures of accept that pass (the loop retries after a pause).
bool IsPassingAcceptError(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Bytes read from the peer ahead of need: a small request then costs one or two receive
// calls instead of one per chunk. Larger reads go straight into the chunk.
constexpr uint64_t kReadAhead = 4096;

// One connection's socket with its single deadline timer and its read-ahead buffer.
struct ConnIo : std::enable_shared_from_this<ConnIo> {
  ConnIo(Conn c, std::string p)
      : conn(std::move(c)), timer(conn.get_executor()), path(std::move(p)) {}

  // From now on, pending and later operations fail once `tp` has passed.
  void SetDeadline(Clock::time_point tp) {
    const uint64_t g = ++gen;
    expired = false;
    timer.expires_at(tp);
    timer.async_wait([self = shared_from_this(), g](asio::error_code ec) {
      if (ec || g != self->gen) return;
      self->expired = true;
      asio::error_code ignored;
      self->conn.cancel(ignored);
    });
  }

  void Close() {
    ++gen;
    timer.cancel();
    asio::error_code ec;
    conn.close(ec);
  }

  // Moves up to `n` buffered bytes to `dst`; returns how many.
  uint64_t TakeBuffered(char* dst, uint64_t n) {
    const uint64_t k = std::min<uint64_t>(n, inlen - pos);
    if (k > 0) std::copy_n(inbuf.get() + pos, k, dst);
    pos += k;
    return k;
  }

  errs::Error Failure(std::string_view op, const asio::error_code& ec) const {
    return expired ? NetError(op, path, "i/o timeout") : NetError(op, path, ec.message());
  }

  Conn conn;
  asio::steady_timer timer;
  std::string path;
  uint64_t gen = 0;
  bool expired = false;
  std::unique_ptr<char[]> inbuf;  // kReadAhead bytes once needed, not initialised
  uint64_t inlen = 0;
  uint64_t pos = 0;
  bool eof = false;
};

// Closes the connection when the connection task ends, on every path.
struct ConnCloser {
  std::shared_ptr<ConnIo> io;
  ~ConnCloser() { io->Close(); }
};

// Reads `size` bytes. The end of the stream is not an error: the rest of the chunk stays
// zero. A failure (the deadline passing among them) is returned with the chunk.
base::Task<std::pair<std::string, errs::Error>> ReadChunk(std::shared_ptr<ConnIo> io,
                                                          uint64_t size) {
  std::string chunk(size, '\0');
  uint64_t got = io->TakeBuffered(chunk.data(), size);
  errs::Error err;
  while (got < size && !io->eof) {
    if (io->expired) {
      err = NetError("read", io->path, "i/o timeout");
      break;
    }
    asio::error_code ec;
    const uint64_t need = size - got;
    if (need >= kReadAhead) {
      auto [e, n] =
          co_await io->conn.async_read_some(asio::buffer(chunk.data() + got, need), kTuple);
      ec = e;
      got += n;
    } else {
      if (!io->inbuf) io->inbuf.reset(new char[kReadAhead]);
      io->pos = 0;
      io->inlen = 0;
      auto [e, n] =
          co_await io->conn.async_read_some(asio::buffer(io->inbuf.get(), kReadAhead), kTuple);
      ec = e;
      io->inlen = n;
      got += io->TakeBuffered(chunk.data() + got, need);
    }
    if (ec == asio::error::eof) {
      io->eof = true;
    } else if (ec) {
      err = io->Failure("read", ec);
      break;
    }
  }
  co_return std::pair{std::move(chunk), err};
}

base::ErrTask WriteAll(std::shared_ptr<ConnIo> io, std::string bytes, Clock::duration timeout) {
  io->SetDeadline(Clock::now() + timeout);
  auto [ec, n] = co_await asio::async_write(io->conn, asio::buffer(bytes), kTuple);
  (void)n;
  co_return ec ? io->Failure("write", ec) : errs::Error();
}

// Writes the error response for `err`; a failure is logged.
base::Task<void> SendError(std::shared_ptr<SocketRuntime> rt, std::shared_ptr<ConnIo> io,
                           std::string id, errs::Error err) {
  if (auto werr = co_await WriteAll(io, ErrResponseBuilder(err), rt->opts.write_timeout)) {
    rt->log->Err(
        "server.listenerTypes.Socket.handleConn: Received an additional error when trying to "
        "send error response to %v: %v",
        id, werr);
  }
}

// One command task: its answer goes into `answers` in completion order. A command that
// throws is answered with the exception's error so that every command record is answered.
base::ErrTask RunCommandTask(CommandContext ctx, socketmsg::RequestRecord rec,
                             std::shared_ptr<std::vector<socketmsg::ResponseRecord>> answers) {
  socketmsg::RequestRecord copy = rec;
  CmdResult r;
  std::exception_ptr ep;
  try {
    r = co_await commands::Dispatch(ctx, std::move(rec));
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) {
    r.err = base::ErrorFromException(ep);
    r.record = commands::ErrorRecord(copy, r.err);
  }
  answers->push_back(std::move(r.record));
  co_return r.err;
}

base::Task<void> HandleConn(std::shared_ptr<SocketRuntime> rt, Conn sock, std::string desc) {
  auto io = std::make_shared<ConnIo>(std::move(sock), rt->path);
  ConnCloser closer{io};
  logging::Logger& log = *rt->log;

  auto [uuid, id_err] = rt->opts.new_conn_id();
  if (id_err) {
    log.Crit(
        "server.listenerTypes.Socket.handleConn: Unable to create a connection ID; closing "
        "the connection: %v",
        id_err);
    co_return;
  }
  if (!rt->run) co_return;
  const std::string id = uuid.String();
  log.Debug("server.listenerTypes.Socket.handleConn: Handling connection %v on '%v':\n%v", id,
            rt->path, desc);

  RequestFramer framer(rt->opts.max_body);
  io->SetDeadline(Clock::now() + rt->opts.header_timeout);
  while (auto step = framer.Next()) {
    if (auto fmt = ChunkReadFormat(step->kind); !fmt.empty()) log.Debug(fmt, step->size, id);
    if (step->kind == ChunkKind::kBody) io->SetDeadline(Clock::now() + rt->opts.body_timeout);
    auto [chunk, err] = co_await ReadChunk(io, step->size);
    if (err) {
      log.Err(ChunkErrorFormat(step->kind), step->number, id, err);
      co_return;
    }
    if (auto ferr = framer.Feed(chunk)) {
      log.Err(
          "server.listenerTypes.Socket.handleConn: Connection %v announced a body of %d "
          "bytes, more than the limit of %d bytes; refusing the request.",
          id, framer.AnnouncedBodySize(), rt->opts.max_body);
      co_await SendError(rt, io, id, ferr);
      co_return;
    }
  }
  std::string buffer = framer.TakeBuffer();
  log.Debug(
      "server.listenerTypes.Socket.handleConn: Connection %v: receive completed; %d "
      "chunk(s); occupied buffer size: %d bytes",
      id, framer.Chunks(), buffer.size());
  log.Info("server.listenerTypes.Socket.handleConn: Received %d bytes for connection %v.",
           buffer.size(), id);

  socketmsg::Request req;
  if (auto err = req.UnmarshalBinary(buffer, {rt->opts.max_body, rt->opts.max_elements})) {
    log.Err("server.listenerTypes.Socket.handleConn: Received error when parsing request %v: %v",
            id, err);
    co_await SendError(rt, io, id, err);
    co_return;
  }
  std::string().swap(buffer);
  req.StampConnId(uuid);
  log.Debug("server.listenerTypes.Socket.handleConn: Successfully parsed request %v", id);

  // A record is run once per "cmd" pair it holds.
  std::vector<socketmsg::RequestRecord> cmds;
  for (auto& g : req.RecordGroups) {
    for (auto& r : g.Records) {
      for (const auto& p : r.Pairs) {
        if (p.Name.String() == "cmd") cmds.push_back(r);
      }
    }
  }
  auto answers = std::make_shared<std::vector<socketmsg::ResponseRecord>>();
  answers->reserve(cmds.size());
  std::vector<base::ErrTask> tasks;
  tasks.reserve(cmds.size());
  for (auto& c : cmds) tasks.push_back(RunCommandTask(rt->commands, std::move(c), answers));
  // The commands' errors reach the client through their "error" pairs.
  (void)co_await base::FanOut(std::move(tasks));

  socketmsg::Response resp;
  resp.Status = socketmsg::kStatusACK;
  resp.RecordGroups.resize(1);
  resp.RecordGroups[0].Records = std::move(*answers);
  resp.RespStat();
  if (auto [sum, body, err] = resp.GenChecksum(); err) {
    log.Err(
        "server.listenerTypes.Socket.handleConn: Received error when generating response "
        "checksum for %v: %v",
        id, err);
    co_await SendError(rt, io, id, err);
    co_return;
  }
  auto [bytes, merr] = resp.MarshalBinary();
  if (merr) {
    log.Err(
        "server.listenerTypes.Socket.handleConn: Received error when marshaling response to "
        "packed bytes for %v: %v",
        id, merr);
    co_await SendError(rt, io, id, merr);
    co_return;
  }
  log.Debug("server.listenerTypes.Socket.handleConn: Built response for connection %v:\n%v", id,
            resp.Summary());
  log.Info("server.listenerTypes.Socket.handleConn: Sending %d bytes response to connection %v.",
           bytes.size(), id);
  if (auto werr = co_await WriteAll(io, std::move(bytes), rt->opts.write_timeout)) {
    log.Err(
        "server.listenerTypes.Socket.handleConn: Received error when sending response to %v: "
        "%v",
        id, werr);
    co_await SendError(rt, io, id, werr);
    co_return;
  }
  log.Debug("server.listenerTypes.Socket.handleConn: Successfully sent data to connection %v.", id);
  log.Info(
      "server.listenerTypes.Socket.handleConn: Successfully received, parsed, and responded "
      "to a request for connection ID %v.",
      id);
}

// Waits up to the drain timeout for the connections in flight.
base::Task<void> Drain(std::shared_ptr<SocketRuntime> rt) {
  const auto deadline = Clock::now() + rt->opts.drain_timeout;
  while (rt->active > 0) {
    if (Clock::now() >= deadline) {
      rt->log->Warning(
          "server.listenerTypes.Socket.Listen: %d connection(s) still in progress "
          "on '%v'; no longer waiting for them.",
          rt->active, rt->path);
      break;
    }
    rt->wake.expires_at(deadline);
    co_await rt->wake.async_wait(kTuple);
  }
  rt->wake.expires_at(asio::steady_timer::time_point::max());
}

base::ErrTask AcceptLoop(std::shared_ptr<SocketRuntime> rt) {
  logging::Logger& log = *rt->log;
  const std::string& path = rt->path;
  log.Info("server.listenerTypes.Socket.Listen: Entering listening loop for socket '%v'.", path);
  errs::Error result;
  while (rt->run) {
    if (!rt->acceptor || !rt->acceptor->is_open()) {
      log.Debug(
          "server.listenerTypes.Socket.Listen: Socket.run is now false; breaking listen "
          "loop for '%v'.",
          path);
      break;
    }
    if (rt->active >= rt->opts.max_connections) {
      co_await rt->wake.async_wait(kTuple);
      continue;
    }
    auto [ec, sock] = co_await rt->acceptor->async_accept(kTuple);
    if (ec) {
      if (!rt->run || ec == asio::error::operation_aborted) {
        log.Debug("server.listenerTypes.Socket.Listen: Socket '%v' is now closed", path);
        break;
      }
      if (IsPassingAcceptError(ec)) {
        log.Err(
            "server.listenerTypes.Socket.Listen: Received error when accepting a connection "
            "on '%v' (retrying): %v",
            path, NetError("accept", path, ec.message()));
        co_await base::Sleep(rt->opts.accept_retry);
        continue;
      }
      result = NetError("accept", path, ec.message());
      log.Err(
          "server.listenerTypes.Socket.Listen: Received error when accepting connections on "
          "'%v': %v",
          path, result);
      break;
    }
    std::string desc = DescribeConn(sock, path);
    log.Debug(
        "server.listenerTypes.Socket.Listen: Successfully accepted connection on '%v', "
        "passing to handleConn:\n%v",
        path, desc);
    ++rt->active;
    asio::co_spawn(rt->wake.get_executor(), HandleConn(rt, std::move(sock), std::move(desc)),
                   [rt](std::exception_ptr ep) {
                     --rt->active;
                     rt->Wake();
                     if (ep) {
                       rt->log->Err(
                           "server.listenerTypes.Socket.handleConn: Connection task "
                           "failed: %v",
                           base::ErrorFromException(ep));
                     }
                   });
  }
  rt->run = false;
  rt->CloseListener();
  log.Info("server.listenerTypes.Socket.Listen: Exiting listen loop for '%v'.", path);
  co_await Drain(rt);
  co_return result;
}

}  // namespace
}  // namespace detail

base::ErrTask Socket::Listen() {
  if (!IsEnabled()) co_return nullptr;
  if (IsListening()) {
    if (auto err = Stop()) co_return err;
  }
  auto rt = std::make_shared<detail::SocketRuntime>(co_await asio::this_coro::executor);
  rt->path = Path;
  rt->commands = Commands();
  rt->log = rt->commands.log;
  rt->opts = opts_;
  if (!rt->opts.new_conn_id) rt->opts.new_conn_id = NewConnId;
  rt_ = rt;
  rt->run = true;
  auto [fd, err] = detail::OpenListener(*rt);
  if (!err) {
    asio::error_code ec;
    rt->acceptor.emplace(rt->wake.get_executor());
    rt->acceptor->assign(detail::Proto(), fd, ec);
    if (ec) {
      ::close(fd);
      rt->RemoveFile();
      err = detail::NetError("listen", Path, ec.message());
    }
  }
  if (err) {
    rt->run = false;
    rt->acceptor.reset();
    rt->log->Err(
        "server.listenerTypes.Socket.Listen: Received error on setting up listening "
        "socket '%v': %v",
        Path, err);
    co_return err;
  }
  co_return co_await detail::AcceptLoop(rt);
}

errs::Error Socket::Stop() {
  auto rt = rt_;
  if (rt) rt->run = false;
  if (!rt || !rt->acceptor || !rt->acceptor->is_open()) {
    Commands().log->Warning(
        "server.listenerTypes.Socket.Stop: Stop called on already-closed socket listener '%v'.",
        Path);
    return nullptr;
  }
  asio::error_code ec;
  rt->acceptor->close(ec);
  rt->RemoveFile();
  rt->Wake();
  if (ec && ec != asio::error::bad_descriptor) {
    auto err = detail::NetError("close", Path, ec.message());
    rt->log->Err(
        "server.listenerTypes.Socket.Stop: Received error when shutting down listener "
        "at '%v': %v",
        Path, err);
    return err;
  }
  return nullptr;
}

bool Socket::IsListening() const { return rt_ && rt_->acceptor && rt_->acceptor->is_open(); }

size_t Socket::ActiveConnections() const { return rt_ ? rt_->active : 0; }

}  // namespace pillarwell::server::listener
