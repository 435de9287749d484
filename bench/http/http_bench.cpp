// Throughput of the HTTP client against a local httplib server: one request at a time vs
// 64 in parallel, with and without server-side latency, and the TCP connections used.
//
// Counters: "req/s" (requests per second of wall time) and "conns" (connections the
// client opened for the whole run; keep-alive keeps it at 1 sequentially and at most the
// per-host cap in parallel).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/async.hpp"
#include "base/http/client.hpp"

namespace pillarwell::base::http {
namespace {

// One server for the whole run; "/x?ms=N" answers after N milliseconds.
class Server {
 public:
  Server() {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(96); };
    svr_.set_keep_alive_max_count(1'000'000);
    svr_.set_tcp_nodelay(true);
    svr_.Get("/x", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("ms")) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      }
      res.set_content(R"({"results":[{"id":1,"name":"host-1"}]})", "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~Server() {
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

Server& TheServer() {
  static Server server;
  return server;
}

ErrTask Fetch(Client* client, Request req) {
  Result r = co_await client->Do(std::move(req));
  if (r.err) co_return r.err;
  if (r.response.status != 200) co_return errs::Error::New(r.response.status_text);
  co_return nullptr;
}

// Args: requests in parallel, server latency in ms.
void BM_Requests(benchmark::State& state) {
  size_t parallel = static_cast<size_t>(state.range(0));
  Request req;
  req.url = "x";
  if (state.range(1) > 0) req.query = {{"ms", std::to_string(state.range(1))}};
  EventLoop loop;
  Client client(loop.executor(), {.base_url = TheServer().url()});
  auto round = [&] {
    return loop.RunTask(FanOut(parallel, [&](size_t) { return Fetch(&client, req); }));
  };
  // Open the connections first: httplib listens with a backlog of 5, so a cold burst of
  // connects waits for SYN retransmissions, which is the test server, not the client.
  if (auto err = round(); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = round(); err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations() * parallel),
                                               benchmark::Counter::kIsRate);
  state.counters["conns"] = static_cast<double>(client.ConnectionsOpened());
}

BENCHMARK(BM_Requests)
    ->ArgNames({"parallel", "latency_ms"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 5})
    ->Args({64, 5})
    ->UseRealTime();

}  // namespace
}  // namespace pillarwell::base::http

BENCHMARK_MAIN();
