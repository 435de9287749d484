#include "server/listener/socket.hpp"

#include <malloc.h>
#include <poll.h>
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
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "base/gofmt.hpp"
#include "metrics/metrics.hpp"
#include "server/listener/accept_errors.hpp"
#include "server/listener/byte_budget.hpp"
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
  explicit SocketRuntime(base::Executor ex) : ex(ex), conns(ex), drain_over(ex), work(ex) {}

  base::Executor ex;

  std::string path;
  logging::LoggerPtr log;
  CommandContext commands;
  SocketOptions opts;
  std::optional<Proto::acceptor> acceptor;  // the listening socket while it is held
  std::atomic<bool> run{false};
  // The connections in flight; closed when the listener stops, so a drain waits for them.
  base::Gate conns;
  // Set when the drain deadline has passed: every connection still waiting for its commands
  // answers "service stopping" at once.
  base::Event drain_over;
  // The command runs in flight. They outlive their connection when it ends first (a client
  // that hung up, a deadline, the drain); the drain waits for them after the connections.
  base::Gate work;
  std::shared_ptr<ByteBudget> budget;
  // Connections per peer uid, and its refusals since it last had room (the first is logged).
  struct UidShare {
    size_t active = 0;
    uint64_t refused = 0;
    // The user's part of the memory budget: half of it, so that one user cannot take all.
    std::shared_ptr<ByteBudget> memory;
  };
  std::map<uid_t, UidShare> per_uid;
  uint64_t refused_total = 0;  // refusals at the connection cap since it last had room
  // Identity of the socket file we bound, so that only that file is removed.
  bool owns_file = false;
  dev_t dev = 0;
  ino_t ino = 0;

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
std::string LowerFirst(std::string reason) {
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = reason[0] - 'A' + 'a';
  return reason;
}

// Error texts in the style of the system's other network errors:
// "<op> unix <path>: [<call>: ]<reason>".
errs::Error NetError(std::string_view op, const std::string& path, const std::string& reason) {
  return errs::Error::New(std::string(op) + " unix " + path + ": " + LowerFirst(reason));
}

std::string CallError(const char* call, int err) {
  return std::string(call) + ": " +
         LowerFirst(std::error_code(err, std::system_category()).message());
}

// Creates, binds and listens; returns the descriptor.
errs::Result<int> OpenListener(SocketRuntime& rt) {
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

// The peer's credentials as the kernel saw them at connect time.
std::optional<ucred> PeerCred(Conn& c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::nullopt;
  }
  return cred;
}

// "local '<path>'; peer pid P, uid U, gid G".
std::string DescribeConn(const std::optional<ucred>& cred, const std::string& path) {
  std::string out = "local '" + path + "'";
  if (cred) {
    out += "; peer pid " + std::to_string(cred->pid) + ", uid " + std::to_string(cred->uid) +
           ", gid " + std::to_string(cred->gid);
  }
  return out;
}

const errs::Error ErrBudget = errs::Error::New("the server's memory budget is exhausted");
// The answer of a command the drain deadline cut short.
const errs::Error ErrStopping = errs::Error::New("service stopping");
// The stop reason of the commands of a client that hung up.
const errs::Error ErrClientGone = errs::Error::New("the client closed its connection");

// A request or answer past one of the listener's bounds.
template <class... A>
errs::Error Limited(std::string_view fmt, A... args) {
  return errs::Error::Wrap(socketmsg::ErrMsgTooLarge, base::gofmt::Format(fmt, args...));
}

// Memory a connection holds before it has read anything (read-ahead buffer, state).
constexpr uint64_t kConnOverhead = 20 << 10;
// How often a connection whose commands run looks whether its client is still there, the
// drain or its command deadline has come.
constexpr Clock::duration kWatchTurn = std::chrono::milliseconds(200);
// How long a stop waits, after the answers, for the steps in flight of stopped commands.
constexpr auto kStepGrace = std::chrono::seconds(10);
// Largest piece handed to one write call, so that every call makes progress.
constexpr uint64_t kWritePiece = 256 << 10;

// Bytes read from the peer in one call. Chunks are fed from this buffer, so a small request
// costs one or two receive calls and a large body is taken in pieces as it arrives.
constexpr uint64_t kReadAhead = 16 << 10;

// One connection's socket with its single deadline timer and its read buffer.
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

  // No deadline any more (the read is done; the write sets its own).
  void ClearDeadline() {
    ++gen;
    expired = false;
    timer.cancel();
  }

  void Close() {
    ++gen;
    timer.cancel();
    asio::error_code ec;
    conn.close(ec);
  }

  // Up to `n` of the bytes read and not yet taken.
  std::string_view Peek(uint64_t n) const {
    return std::string_view(inbuf.get() + pos, std::min<uint64_t>(n, inlen - pos));
  }
  void Consume(uint64_t n) { pos += n; }
  uint64_t Buffered() const { return inlen - pos; }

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

// Reads what the peer has sent (at most kReadAhead bytes) into the emptied buffer. The end
// of the stream sets `eof` and is not an error.
base::ErrTask ReadSome(std::shared_ptr<ConnIo> io) {
  if (io->expired) co_return NetError("read", io->path, "i/o timeout");
  if (!io->inbuf) io->inbuf.reset(new char[kReadAhead]);
  io->pos = 0;
  io->inlen = 0;
  auto [ec, n] =
      co_await io->conn.async_read_some(asio::buffer(io->inbuf.get(), kReadAhead), kTuple);
  io->inlen = n;
  if (ec == asio::error::eof) {
    io->eof = true;
  } else if (ec) {
    co_return io->Failure("read", ec);
  }
  co_return nullptr;
}

// Closes the connection when the connection task ends, on every path.
struct ConnCloser {
  std::shared_ptr<ConnIo> io;
  ~ConnCloser() { io->Close(); }
};

// Writes all of `bytes`. The deadline is one of progress: each write call must be accepted
// within `timeout`, so a slow reader of a large answer gets all of it.
base::ErrTask WriteAll(std::shared_ptr<ConnIo> io, std::string bytes, Clock::duration timeout) {
  uint64_t off = 0;
  while (off < bytes.size()) {
    io->SetDeadline(Clock::now() + timeout);
    const uint64_t n = std::min<uint64_t>(bytes.size() - off, kWritePiece);
    auto [ec, wrote] =
        co_await io->conn.async_write_some(asio::buffer(bytes.data() + off, n), kTuple);
    off += wrote;
    if (ec) co_return io->Failure("write", ec);
  }
  co_return nullptr;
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

// The commands of one request, run beside the connection that waits for them: their
// answers in completion order, which records have been answered, the request's stop and an
// event set when every command has ended.
struct CommandRun {
  explicit CommandRun(base::Executor ex) : ended(ex) {}
  std::vector<socketmsg::ResponseRecord> answers;
  std::vector<bool> answered;
  base::StopPtr stop = std::make_shared<base::StopState>();
  base::Event ended;
};

// One command task: its answer goes into the run's answers in completion order. A command
// that throws is answered with the exception's error so that every command record is
// answered.
base::ErrTask RunCommandTask(CommandContext ctx, socketmsg::RequestRecord rec,
                             std::shared_ptr<CommandRun> run, size_t index) {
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
    r.value = commands::ErrorRecord(copy, r.err);
  }
  run->answers.push_back(std::move(r.value));
  run->answered[index] = true;
  co_return r.err;
}

base::ErrTask RunCommands(CommandContext ctx, std::shared_ptr<CommandRun> run,
                          std::vector<socketmsg::RequestRecord> cmds) {
  std::vector<base::ErrTask> tasks;
  tasks.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    tasks.push_back(RunCommandTask(ctx, std::move(cmds[i]), run, i));
  }
  // The commands' errors reach the client through their "error" pairs.
  (void)co_await base::FanOut(std::move(tasks));
  co_return nullptr;
}

// Whether the peer has closed its connection entirely (or shut down its reading side): it
// can no longer receive an answer. A peer that only ended its sending side (as clients do
// after the request) is still there.
bool PeerGone(ConnIo& io) {
  pollfd p{io.conn.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Reads the request chunk by chunk as its bytes arrive; each growth of the buffer is charged
// to the connection's lease first. Returns false when the connection is to end (the reason
// logged, and answered when there is an answer to give).
base::Task<bool> ReadRequest(std::shared_ptr<SocketRuntime> rt, std::shared_ptr<ConnIo> io,
                             std::string id, RequestFramer* framer, Lease* lease) {
  logging::Logger& log = *rt->log;
  io->SetDeadline(Clock::now() + rt->opts.header_timeout);
  int started = -1;  // the last chunk whose reading was logged
  while (auto step = framer->Next()) {
    if (step->number != started) {
      started = step->number;
      if (auto fmt = ChunkReadFormat(step->kind); !fmt.empty()) log.Debug(fmt, step->size, id);
      if (step->kind == ChunkKind::kBody) io->SetDeadline(Clock::now() + rt->opts.body_timeout);
    }
    if (io->Buffered() == 0) {
      if (io->eof) {
        framer->FinishAtEof();
        continue;
      }
      if (auto err = co_await ReadSome(io)) {
        if (io->expired) metrics::CountRefusal(metrics::Refusal::Timeout);
        log.Err(ChunkErrorFormat(step->kind), step->number, id, err);
        co_return false;
      }
      continue;
    }
    const std::string_view bytes = io->Peek(step->missing);
    if (!lease->GrowTo(kConnOverhead + framer->CapacityFor(bytes.size()))) {
      metrics::CountRefusal(metrics::Refusal::Memory);
      log.Warning(
          "server.listenerTypes.Socket.handleConn: Refusing the request of connection %v: "
          "%v (%d of %d bytes in use).",
          id, ErrBudget, rt->budget->Used(), rt->budget->Limit());
      co_await SendError(rt, io, id, ErrBudget);
      co_return false;
    }
    auto ferr = framer->Feed(bytes);
    io->Consume(bytes.size());
    if (ferr) {
      metrics::CountRefusal(metrics::Refusal::RequestSize);
      log.Err(
          "server.listenerTypes.Socket.handleConn: Connection %v announced a body of %d "
          "bytes, more than the limit of %d bytes; refusing the request.",
          id, framer->AnnouncedBodySize(), rt->opts.max_body);
      co_await SendError(rt, io, id, ferr);
      co_return false;
    }
  }
  co_return true;
}

// The bounds a decoded request must keep before any of its commands runs: the number of
// command records and the bytes their answers would echo.
errs::Error CheckRequest(const SocketOptions& opts, const socketmsg::Request& req) {
  uint64_t commands = 0;
  uint64_t echo = 0;
  for (const auto& g : req.RecordGroups) {
    for (const auto& r : g.Records) {
      for (const auto& p : r.Pairs) {
        if (p.Name.String() != "cmd") continue;
        ++commands;
        echo += r.Size() - 8;
      }
    }
  }
  if (commands > opts.max_commands) {
    return Limited("request exceeds the limit of %d commands", opts.max_commands);
  }
  if (echo > opts.max_echo) {
    return Limited("answers would echo more than %d bytes of the request", opts.max_echo);
  }
  return nullptr;
}

// Runs the commands of a request and waits until they have all ended, the client hangs up,
// the command deadline passes or the drain deadline does. Returns the answers to send and
// what cut the commands short (null when nothing did). Cut short, the run is told to stop
// (its steps in flight finish, no new one starts) and goes on in the listener's work gate;
// the answers are those that have arrived, then the error `cut` for each other record.
base::Task<std::pair<std::vector<socketmsg::ResponseRecord>, errs::Error>> RunAndWait(
    std::shared_ptr<SocketRuntime> rt, std::shared_ptr<ConnIo> io, std::string id,
    std::vector<socketmsg::RequestRecord> cmds) {
  using Out = std::pair<std::vector<socketmsg::ResponseRecord>, errs::Error>;
  auto run = std::make_shared<CommandRun>(rt->ex);
  run->answered.assign(cmds.size(), false);
  run->answers.reserve(cmds.size());
  for (auto& c : cmds) c.SetStop(run->stop);
  // The records, for the answers of commands that are cut short.
  std::vector<socketmsg::RequestRecord> records = cmds;
  errs::Error cut;
  if (rt->drain_over.IsSet() || !rt->work.Enter()) {
    cut = ErrStopping;
  } else {
    io->ClearDeadline();
    base::Spawn(rt->ex, RunCommands(rt->commands, run, std::move(cmds)),
                [rt, run, id](const errs::Error&) {
                  run->ended.Set();
                  if (run->stop->Requested()) {
                    rt->log->Info(
                        "server.listenerTypes.Socket.handleConn: The command(s) of connection "
                        "%v ended after they were stopped (%v).",
                        id, run->stop->Reason());
                  }
                  rt->work.Leave();
                });
    // The run's end is awaited in short turns; between them the three other reasons are
    // looked at, so each is seen within kWatchTurn.
    const auto deadline = Clock::now() + rt->opts.command_timeout;
    for (;;) {
      const auto left = deadline - Clock::now();
      if (co_await base::WithDeadline(run->ended.Wait(),
                                      std::min<Clock::duration>(left, kWatchTurn))) {
        co_return Out{std::move(run->answers), nullptr};
      }
      if (rt->drain_over.IsSet()) {
        cut = ErrStopping;
        rt->log->Warning(
            "server.listenerTypes.Socket.handleConn: The drain deadline has passed; answering "
            "the unfinished command(s) of connection %v with \"%v\".",
            id, ErrStopping);
        break;
      }
      if (PeerGone(*io)) {
        cut = ErrClientGone;
        rt->log->Info(
            "server.listenerTypes.Socket.handleConn: The client of connection %v has hung up; "
            "its command(s) start no new step.",
            id);
        break;
      }
      if (Clock::now() >= deadline) {
        cut = base::gofmt::Errorf("the command did not finish within its deadline of %v seconds",
                                  std::chrono::duration<double>(rt->opts.command_timeout).count());
        rt->log->Warning(
            "server.listenerTypes.Socket.handleConn: Connection %v: %v; its "
            "command(s) start no new step.",
            id, cut);
        break;
      }
    }
    run->stop->Request(cut);
  }
  std::vector<socketmsg::ResponseRecord> answers = run->answers;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!run->answered[i]) answers.push_back(commands::ErrorRecord(records[i], cut));
  }
  co_return Out{std::move(answers), cut};
}

base::Task<void> HandleConn(std::shared_ptr<SocketRuntime> rt, Conn sock, std::string desc,
                            std::shared_ptr<ByteBudget> share) {
  auto io = std::make_shared<ConnIo>(std::move(sock), rt->path);
  ConnCloser closer{io};
  Lease lease(rt->budget, std::move(share));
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
  if (!lease.Set(kConnOverhead)) {
    metrics::CountRefusal(metrics::Refusal::Memory);
    log.Warning(
        "server.listenerTypes.Socket.handleConn: Refusing connection %v: %v (%d of %d bytes "
        "in use).",
        id, ErrBudget, rt->budget->Used(), rt->budget->Limit());
    co_await SendError(rt, io, id, ErrBudget);
    co_return;
  }

  // ReadRequest is awaited at once, so the framer and the lease outlive it.
  RequestFramer framer(rt->opts.max_body);
  const bool complete = co_await ReadRequest(rt, io, id, &framer, &lease);
  if (!complete) co_return;
  const uint64_t length = framer.MessageLength();
  std::string buffer = framer.TakeBuffer();
  log.Debug(
      "server.listenerTypes.Socket.handleConn: Connection %v: receive completed; %d "
      "chunk(s); occupied buffer size: %d bytes",
      id, framer.Chunks(), buffer.size());
  log.Info("server.listenerTypes.Socket.handleConn: Received %d bytes for connection %v.",
           buffer.size(), id);

  socketmsg::Request req;
  socketmsg::DecodeLimits limits;
  limits.max_body = rt->opts.max_body;
  // Groups and records cost no pair; zero-filled ones still take decoding steps.
  limits.max_elements = 4 * rt->opts.max_pairs + 64;
  limits.max_pairs = rt->opts.max_pairs;
  limits.max_zero_fill = 0;  // bytes the client never sent are not made up in memory
  errs::Error err = req.UnmarshalReceived(buffer, length, limits);
  std::string().swap(buffer);
  if (err) {
    if (errs::Is(err, socketmsg::ErrMsgTooLarge)) {
      metrics::CountRefusal(metrics::Refusal::RequestSize);
    }
    log.Err("server.listenerTypes.Socket.handleConn: Received error when parsing request %v: %v",
            id, err);
    co_await SendError(rt, io, id, err);
    co_return;
  }
  req.StampConnId(uuid);
  log.Debug("server.listenerTypes.Socket.handleConn: Successfully parsed request %v", id);
  if (auto lerr = CheckRequest(rt->opts, req)) {
    metrics::CountRefusal(metrics::Refusal::RequestSize);
    log.Err("server.listenerTypes.Socket.handleConn: Refusing request %v: %v", id, lerr);
    co_await SendError(rt, io, id, lerr);
    co_return;
  }

  // A record is run once per "cmd" pair it holds.
  std::vector<socketmsg::RequestRecord> cmds;
  for (auto& g : req.RecordGroups) {
    for (auto& r : g.Records) {
      for (const auto& p : r.Pairs) {
        if (p.Name.String() == "cmd") cmds.push_back(r);
      }
    }
  }
  req = socketmsg::Request();
  auto [answers, cut] = co_await RunAndWait(rt, io, id, std::move(cmds));
  if (cut == ErrClientGone) co_return;

  socketmsg::Response resp;
  resp.Status = socketmsg::kStatusACK;
  resp.RecordGroups.resize(1);
  resp.RecordGroups[0].Records = std::move(answers);
  answers.clear();
  // The answer exists now; encoding it needs as much again.
  const uint64_t size = resp.Size();
  errs::Error aerr;
  if (size > rt->opts.max_answer) {
    metrics::CountRefusal(metrics::Refusal::AnswerSize);
    aerr = Limited("answer of %d bytes exceeds the limit of %d bytes", size, rt->opts.max_answer);
  } else if (!lease.GrowTo(kConnOverhead + 2 * size)) {
    metrics::CountRefusal(metrics::Refusal::Memory);
    aerr = ErrBudget;
  }
  if (aerr) {
    log.Err("server.listenerTypes.Socket.handleConn: Not sending the answer to %v: %v", id, aerr);
    resp = socketmsg::Response();
    co_await SendError(rt, io, id, aerr);
    co_return;
  }
  resp.RespStat();
  if (auto [body, cerr] = resp.GenChecksum(); cerr) {
    log.Err(
        "server.listenerTypes.Socket.handleConn: Received error when generating response "
        "checksum for %v: %v",
        id, cerr);
    co_await SendError(rt, io, id, cerr);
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
  resp = socketmsg::Response();
  (void)lease.Set(kConnOverhead + bytes.size());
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

// Answers a connection that is refused before it is handled, and closes it. A fresh
// connection's send buffer is empty, so the short error answer is written at once (or not
// at all): the loop never waits for such a peer.
void Refuse(Conn& sock, const errs::Error& err) {
  const std::string bytes = ErrResponseBuilder(err);
  (void)::send(sock.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  asio::error_code ec;
  sock.close(ec);
}

// Whether a new connection gets a slot: the listener's cap, then the peer uid's share.
// Refusals are logged once until the cap or share has room again (a client reconnecting in
// a loop would otherwise flood the log).
bool Admit(SocketRuntime& rt, Conn& sock, const std::optional<ucred>& cred) {
  if (rt.conns.Count() >= rt.opts.max_connections) {
    auto err = errs::Error::New(
        base::gofmt::Format("too many connections (limit %d)", rt.opts.max_connections));
    metrics::CountRefusal(metrics::Refusal::Connections);
    if (rt.refused_total++ == 0) {
      rt.log->Warning(
          "server.listenerTypes.Socket.Listen: Refusing connections on '%v': %v; further "
          "refusals are not logged until a connection ends.",
          rt.path, err);
    }
    Refuse(sock, err);
    return false;
  }
  if (!cred) return true;
  auto& share = rt.per_uid[cred->uid];
  if (share.active < rt.opts.max_connections_per_uid) return true;
  auto err = errs::Error::New(base::gofmt::Format("too many connections from uid %d (limit %d)",
                                                  cred->uid, rt.opts.max_connections_per_uid));
  metrics::CountRefusal(metrics::Refusal::UidConnections);
  if (share.refused++ == 0) {
    rt.log->Warning(
        "server.listenerTypes.Socket.Listen: Refusing connections on '%v': %v; further "
        "refusals for this uid are not logged until one of its connections ends.",
        rt.path, err);
  }
  Refuse(sock, err);
  return false;
}

// Bookkeeping when a connection task ends; gives memory back after a busy spell.
void ConnEnded(SocketRuntime& rt, std::optional<uid_t> uid) {
  rt.conns.Leave();
  metrics::Get().connections_in_flight.Add(-1);
  if (rt.refused_total > 0) {
    rt.log->Info(
        "server.listenerTypes.Socket.Listen: Refused %d connection(s) on '%v' at the "
        "limit of %d connections.",
        rt.refused_total, rt.path, rt.opts.max_connections);
    rt.refused_total = 0;
  }
  if (uid) {
    auto it = rt.per_uid.find(*uid);
    if (it != rt.per_uid.end()) {
      auto& share = it->second;
      --share.active;
      if (share.refused > 0) {
        rt.log->Info(
            "server.listenerTypes.Socket.Listen: Refused %d connection(s) from uid %d on '%v' "
            "at its limit of %d connections.",
            share.refused, *uid, rt.path, rt.opts.max_connections_per_uid);
        share.refused = 0;
      }
      if (share.active == 0) rt.per_uid.erase(it);
    }
  }
  if (rt.conns.Count() == 0 && rt.budget->TakeChurn() >= rt.opts.trim_after) {
    // Large requests and answers leave free memory in the heap; hand it back to the system
    // (a worker does it: trimming a large heap takes a while). Through the loop first: a
    // connection's last buffers go with handlers already queued there (its cancelled
    // deadline timer holds them), and a trim that ran before those would leave them in the
    // heap.
    asio::post(rt.ex, [] { asio::post(base::WorkerPool(), [] { ::malloc_trim(0); }); });
  }
}

// Waits up to the drain timeout for the connections in flight. Past it, the connections
// still waiting for commands answer "service stopping" at once (given up after the write
// timeout), and the commands they leave take their steps in flight to the end (given up
// after kStepGrace).
base::Task<void> Drain(std::shared_ptr<SocketRuntime> rt) {
  rt->conns.Close();
  bool drained = co_await base::WithDeadline(rt->conns.WaitIdle(), rt->opts.drain_timeout);
  if (!drained) {
    rt->log->Warning(
        "server.listenerTypes.Socket.Listen: %d connection(s) still in progress on '%v' at "
        "the drain deadline; their unfinished commands are answered \"%v\".",
        rt->conns.Count(), rt->path, ErrStopping);
    rt->drain_over.Set();
    drained = co_await base::WithDeadline(rt->conns.WaitIdle(), rt->opts.write_timeout);
    if (!drained) {
      rt->log->Warning(
          "server.listenerTypes.Socket.Listen: %d connection(s) still in progress on '%v'; no "
          "longer waiting for them.",
          rt->conns.Count(), rt->path);
    }
  }
  rt->work.Close();
  if (!co_await base::WithDeadline(rt->work.WaitIdle(), kStepGrace)) {
    rt->log->Warning(
        "server.listenerTypes.Socket.Listen: %d stopped command run(s) on '%v' still have "
        "steps in flight; no longer waiting for them.",
        rt->work.Count(), rt->path);
  }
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
    const auto cred = PeerCred(sock);
    std::string desc = DescribeConn(cred, path);
    log.Debug(
        "server.listenerTypes.Socket.Listen: Successfully accepted connection on '%v', "
        "passing to handleConn:\n%v",
        path, desc);
    if (!Admit(*rt, sock, cred)) continue;
    // Refused only once Stop has run: the connection is closed unanswered, as the socket
    // file is already gone.
    if (!rt->conns.Enter()) continue;
    metrics::Get().connections_in_flight.Add(1);
    const std::optional<uid_t> uid = cred ? std::optional<uid_t>(cred->uid) : std::nullopt;
    std::shared_ptr<ByteBudget> share;
    if (uid) {
      auto& u = rt->per_uid[*uid];
      ++u.active;
      if (!u.memory) u.memory = std::make_shared<ByteBudget>(rt->opts.memory_budget / 2);
      share = u.memory;
    }
    asio::co_spawn(rt->ex, HandleConn(rt, std::move(sock), std::move(desc), std::move(share)),
                   [rt, uid](std::exception_ptr ep) {
                     ConnEnded(*rt, uid);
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
  rt->opts = Options();
  if (!rt->opts.new_conn_id) rt->opts.new_conn_id = NewConnId;
  rt->budget = std::make_shared<ByteBudget>(rt->opts.memory_budget);
  rt_ = rt;
  rt->run = true;
  auto [fd, err] = detail::OpenListener(*rt);
  if (!err) {
    asio::error_code ec;
    rt->acceptor.emplace(rt->ex);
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
  rt->conns.Close();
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

SocketOptions Socket::Options() const {
  SocketOptions o = opts_;
  auto size = [](const std::optional<uint64_t>& v, auto& out) {
    if (v && *v > 0) out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
  };
  auto seconds = [](const std::optional<double>& v, std::chrono::milliseconds& out) {
    // At most a day: a larger value is surely a unit mistake, and it must not overflow.
    if (v && *v > 0) out = std::chrono::milliseconds(std::llround(std::min(*v, 86400.0) * 1000));
  };
  size(MemoryBudget, o.memory_budget);
  size(MaxRequestSize, o.max_body);
  size(MaxAnswerSize, o.max_answer);
  size(MaxEchoSize, o.max_echo);
  size(MaxPairs, o.max_pairs);
  size(MaxCommands, o.max_commands);
  size(MaxConnections, o.max_connections);
  size(MaxConnectionsPerUid, o.max_connections_per_uid);
  seconds(HeaderTimeout, o.header_timeout);
  seconds(BodyTimeout, o.body_timeout);
  seconds(WriteTimeout, o.write_timeout);
  seconds(DrainTimeout, o.drain_timeout);
  seconds(CommandTimeout, o.command_timeout);
  return o;
}

bool Socket::IsListening() const { return rt_ && rt_->acceptor && rt_->acceptor->is_open(); }

size_t Socket::ActiveConnections() const { return rt_ ? rt_->conns.Count() : 0; }

}  // namespace pillarwell::server::listener
