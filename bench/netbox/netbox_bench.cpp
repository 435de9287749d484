// Populating one device against the NetBox simulator with 20 ms added to every request.
//
// The device has 4 interfaces with 3 addresses each, every address in a prefix: 35
// requests in all, but only 8 in a row (lookup, interfaces, addresses, prefix, prefix site,
// device site, region and group chains of two levels). With the fetches of each level in
// parallel the population takes about 8 x 20 ms; fetched one after another it would take
// 35 x 20 ms. The benchmark prints both ratios.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/async.hpp"
#include "datasources/netbox/client.hpp"
#include "simulator.hpp"

namespace {

using namespace pillarwell;

constexpr int kLatencyMs = 20;
constexpr int kIfaces = 4;
constexpr int kAddrsPerIface = 3;
constexpr int kChainDepth = 8;

nlohmann::json World() {
  auto nb = nlohmann::json::parse(R"({
    "version": "4.2",
    "regions": [{"name": "Europe"}, {"name": "Germany", "parent": "europe"}],
    "site_groups": [{"name": "Campus"}, {"name": "Building A", "parent": "campus"}],
    "manufacturers": [{"name": "Dell"}],
    "device_types": [{"model": "R640", "manufacturer": "dell"}],
    "device_roles": [{"name": "Server"}],
    "sites": [{"id": 1, "name": "DC1", "region": "germany", "group": "building-a"}],
    "prefixes": [], "devices": []})");
  nlohmann::json ifaces = nlohmann::json::array();
  for (int i = 0; i < kIfaces; ++i) {
    nb["prefixes"].push_back({{"prefix", "10.1." + std::to_string(i) + ".0/24"}, {"site", "dc1"}});
    nlohmann::json addrs = nlohmann::json::array();
    for (int a = 0; a < kAddrsPerIface; ++a) {
      addrs.push_back("10.1." + std::to_string(i) + "." + std::to_string(10 + a) + "/24");
    }
    ifaces.push_back({{"name", "eth" + std::to_string(i)}, {"addresses", addrs}});
  }
  nb["devices"].push_back({{"name", "web01.dc1"},
                           {"device_type", "r640"},
                           {"role", "server"},
                           {"site", "dc1"},
                           {"interfaces", ifaces}});
  return nlohmann::json{{"netbox", nb}};
}

void BM_PopulateDevice(benchmark::State& state) {
  auto [sim, err] = sim::Simulator::Start(World());
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  base::EventLoop loop;
  {
    datasources::netbox::Client client;
    client.BaseURL = sim->NetBoxUrl();
    client.Token = sim->NetBoxToken();
    if (auto e = client.Setup(loop.executor())) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    sim->Control().SetLatency("netbox", kLatencyMs);
    size_t requests = 0;
    double total_ms = 0;
    for (auto _ : state) {
      sim->Control().ClearLog();
      auto t0 = std::chrono::steady_clock::now();
      auto e = loop.RunTask([](datasources::netbox::Client c) -> base::ErrTask {
        auto [dev, err] = co_await c.GetServerByName("web01.dc1");
        co_return err;
      }(client));
      total_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (e) {
        state.SkipWithError(e.Message().c_str());
        break;
      }
      requests = sim->Control().Log().size();
    }
    const double per_run = total_ms / static_cast<double>(state.iterations());
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["chain_depth"] = kChainDepth;
    state.counters["ms_per_population"] = per_run;
    // About 1 when the levels run in parallel; the second ratio would be about 1 if every
    // request ran one after another.
    state.counters["ratio_to_chain"] = per_run / (kChainDepth * kLatencyMs);
    state.counters["ratio_to_sum"] = per_run / (static_cast<double>(requests) * kLatencyMs);
  }
  sim->Stop();
}
BENCHMARK(BM_PopulateDevice)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
