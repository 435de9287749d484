// Load on the UNIX socket listener: N clients at once, each sending one request and reading
// the answer, batch after batch. Prints requests per second and the listener thread's CPU
// time per request (getrusage of that thread), for a trivial command (no data handler: every
// command answers "no data handler configured") and for a 16 KiB answer.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "server/listener/socket.hpp"
#include "socketmsg/request.hpp"

namespace {

using namespace pillarwell;
using Proto = asio::local::stream_protocol;

// An io_context with a thread of its own. The work guard keeps run() from returning while nothing
// is queued. thread_ is declared last because its thread uses ctx_ as soon as it starts; the
// destructor joins it before the context is destroyed.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }
  // Runs fn on the loop's thread and blocks the caller until the result is there, which is why the
  // lambda may capture the locals by reference. Don't call it from the loop's own thread: it would
  // wait for a handler that can't run. fn has to return a value.
  template <class F>
  auto Call(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    asio::post(ctx_, [&] { p.set_value(fn()); });
    return f.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Gives the same answer to all four commands: a JSON string of n letters in quotes, so 16384 makes
// 16386 bytes. It is built once, which keeps generating data out of the server's CPU time.
class FixedAnswer final : public server::listener::CommandHandler {
 public:
  explicit FixedAnswer(size_t n) : json_("\"" + std::string(n, 'x') + "\"") {}
  using A = server::listener::CommandAnswer;
  base::Task<A> Inventory(socketmsg::RequestRecord) override { co_return A{json_, nullptr}; }
  base::Task<A> Roster(socketmsg::RequestRecord) override { co_return A{json_, nullptr}; }
  base::Task<A> RoleList(socketmsg::RequestRecord) override { co_return A{json_, nullptr}; }
  base::Task<A> Roles(socketmsg::RequestRecord) override { co_return A{json_, nullptr}; }

 private:
  std::string json_;
};

// User plus system time of the calling thread only, so it has to run through Loop::Call() on the
// thread being measured. For example, 1 s + 0 s and 700000 us + 600000 us give 2.3.
double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<void> OneRequest(std::string path, std::shared_ptr<const std::string> req) {
  Proto::socket s(co_await asio::this_coro::executor);
  // Makes the operations return their error code as a value instead of throwing.
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto [cerr] = co_await s.async_connect(Proto::endpoint(path), tuple);
  if (cerr) co_return;
  auto [werr, w] = co_await asio::async_write(s, asio::buffer(*req), tuple);
  (void)w;
  if (werr) co_return;
  std::string answer;
  // Reads until the connection ends, so end of file is the normal result here and the error is not
  // treated as a failure.
  auto [rerr, r] = co_await asio::async_read(s, asio::dynamic_buffer(answer), tuple);
  (void)rerr;
  (void)r;
  benchmark::DoNotOptimize(answer);
}

// Runs `n` requests at once on the client loop and waits for all of them.
void Batch(Loop& clients, const std::string& path, std::shared_ptr<const std::string> req, int n) {
  std::promise<void> done;
  // Needs no atomic, because the completions all run on the single client thread. Requests that
  // fail count down too, so the batch ends either way. n must be at least 1, or nothing would ever
  // release the wait.
  auto left = std::make_shared<int>(n);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(clients.ctx(), OneRequest(path, req), [&done, left](std::exception_ptr) {
      if (--*left == 0) done.set_value();
    });
  }
  done.get_future().wait();
}

void BM_SocketLoad(benchmark::State& state) {
  const int clients_at_once = static_cast<int>(state.range(0));
  const size_t answer_size = static_cast<size_t>(state.range(1));
  char dir[] = "/tmp/pwb-XXXXXX";
  const std::string path = std::string(::mkdtemp(dir)) + "/b.sock";

  Loop server;
  auto sock = std::make_shared<server::listener::Socket>();
  sock->Enable = true;
  sock->Path = path;
  sock->AddLogger({});
  if (answer_size > 0) sock->SetCommandHandler(std::make_shared<FixedAnswer>(answer_size));
  std::promise<void> stopped;
  // Listen() runs on the server loop, so the loop below asks that thread, through Call(), until
  // the socket accepts clients; connecting earlier would fail. The completion handler fulfils the
  // promise that the end of this function waits for.
  base::Spawn(server.ctx().get_executor(), sock->Listen(),
              [&stopped](errs::Error) { stopped.set_value(); });
  while (!server.Call([&] { return sock->IsListening(); })) std::this_thread::yield();

  socketmsg::Request req;
  req.Checksum = 0;
  req.RecordGroups.resize(1);
  req.RecordGroups[0].Records.resize(1);
  req.RecordGroups[0].Records[0].Pairs.emplace_back("cmd", "rolelst");
  auto bytes = std::make_shared<const std::string>(req.MarshalBinary().value);

  Loop clients;
  // Taken once the listener is up, so its start-up is not charged to the requests.
  const double cpu0 = server.Call(ThreadCpuSeconds);
  for (auto _ : state) Batch(clients, path, bytes, clients_at_once);
  const double cpu = server.Call(ThreadCpuSeconds) - cpu0;

  // 1000 batches of 16 clients are 16000 requests; 0.8 s of server CPU time would then give 50 us
  // per request.
  const double requests = static_cast<double>(state.iterations()) * clients_at_once;
  state.counters["req/s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
  state.counters["srv_cpu_us/req"] = cpu * 1e6 / requests;

  (void)server.Call([&] { return sock->Stop(); });
  // Listen() has to finish before sock, stopped and the server loop go out of scope.
  stopped.get_future().wait();
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}
BENCHMARK(BM_SocketLoad)
    ->ArgsProduct({{1, 16, 128}, {0, 16 << 10}})
    ->ArgNames({"clients", "answer"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
