// Throughput of the HTTP client against a local httplib server (and the NetBox simulator
// when it is built): one request at a time vs 64 in parallel, with and without server-side
// latency, and the TCP connections used.
//
// Counters: "req/s" (requests per second of wall time) and "conns" (connections the
// client opened for the whole run; keep-alive keeps it at 1 sequentially and at most the
// per-host cap in parallel).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/async.hpp"
#include "base/http/client.hpp"
#ifdef PW_BENCH_WITH_SIM
#include <map>

#include "simulator.hpp"
#endif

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
  if (r.value.status != 200) co_return errs::Error::New(r.value.status_text);
  co_return nullptr;
}

// Runs rounds of `parallel` copies of `req` and reports requests per second.
void RunRounds(benchmark::State& state, const std::string& base_url, const Request& req) {
  size_t parallel = static_cast<size_t>(state.range(0));
  EventLoop loop;
  Client client(loop.executor(), {.base_url = base_url});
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

// Args: requests in parallel, server latency in ms.
void BM_Httplib(benchmark::State& state) {
  Request req;
  req.url = "x";
  if (state.range(1) > 0) req.query = {{"ms", std::to_string(state.range(1))}};
  RunRounds(state, TheServer().url(), req);
}

BENCHMARK(BM_Httplib)
    ->ArgNames({"parallel", "latency_ms"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 5})
    ->Args({64, 5})
    ->UseRealTime();

#ifdef PW_BENCH_WITH_SIM
// One simulator (empty world) per latency, started on first use.
sim::Simulator& Sim(int latency_ms) {
  static std::map<int, std::unique_ptr<sim::Simulator>> sims;
  auto& s = sims[latency_ms];
  if (!s) {
    sim::SimOptions opts;
    opts.admin = false;
    opts.latency_ms = latency_ms;
    auto [started, err] = sim::Simulator::Start(sim::Json::object(), opts);
    if (err) throw std::runtime_error(err.Message());
    s = std::move(started);
  }
  return *s;
}

// A NetBox list query against the simulator. Args: parallel, latency in ms.
void BM_NetBoxSim(benchmark::State& state) {
  auto& s = Sim(static_cast<int>(state.range(1)));
  Request req;
  req.url = "dcim/devices/";
  req.query = {{"name", "host-1"}};
  req.headers = {{"Authorization", "Token " + s.NetBoxToken()}, {"Accept", "application/json"}};
  RunRounds(state, s.NetBoxUrl() + "/api", req);
}

BENCHMARK(BM_NetBoxSim)
    ->ArgNames({"parallel", "latency_ms"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({1, 5})
    ->Args({64, 5})
    ->UseRealTime();
#endif

}  // namespace
}  // namespace pillarwell::base::http

BENCHMARK_MAIN();
