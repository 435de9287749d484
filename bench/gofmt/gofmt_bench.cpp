// Formatter throughput on typical log texts, side by side with snprintf doing the same work
// (where it can), so the output reads as a ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/gofmt.hpp"

namespace pillarwell::base::gofmt {
namespace {

// Both one-text benchmarks use this string, so they produce the same output and their times can be
// compared.
const std::string kPath = "/etc/salt/pillarwell.xml";

void BM_GoFmtOneText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format("main: Canonical config path: %v", kPath));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfOneText(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof(buf), "main: Canonical config path: %s", kPath.c_str());
    // Copying into a std::string makes this side pay for building a string too. n is the length
    // without the terminator, here 53; it may be used as the copy length only while the text fits
    // into buf, because snprintf returns the full length even when it cuts the output.
    benchmark::DoNotOptimize(std::string(buf, n));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GoFmtMixed(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Format("conn %s: %d records, %5d bytes, ok=%v, took %v ms", "2f1c0b9e",
                                    12, 4096, true, 1.25));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfMixed(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    // snprintf has no %v, so the bool goes in as the text "true" and the number through %g, which
    // prints 1.25 as it stands. Both formats pad 4096 to five places.
    int n = std::snprintf(buf, sizeof(buf), "conn %s: %d records, %5d bytes, ok=%s, took %g ms",
                          "2f1c0b9e", 12, 4096, "true", 1.25);
    benchmark::DoNotOptimize(std::string(buf, n));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GoFmtErrorAndList(benchmark::State& state) {
  // The error and the list are created before the loop, so only the formatting is timed.
  const errs::Error err = errs::Error::New("Get \"https://netbox/api/\": connection refused");
  const std::vector<std::string> roles = {"web", "web.front", "db", "db.primary"};
  for (auto _ : state) {
    // This one has no snprintf partner, since a list, an error value and %T have no counterpart
    // there. err is passed twice because %v and %T each take an argument.
    benchmark::DoNotOptimize(Format("roles %v for %q failed: %v (%T)", roles, "host-1", err, err));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GoFmtDetailed(benchmark::State& state) {
  const std::vector<std::string> roles = {"web", "web.front", "db", "db.primary"};
  for (auto _ : state) {
    // In Go, %#v writes strings as quoted literals, so the inner quotes and the newline bring
    // escaping into the measurement.
    benchmark::DoNotOptimize(Format("%#v %#v", roles, "quoted \"text\"\n"));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GoFmtOneText);
BENCHMARK(BM_SnprintfOneText);
BENCHMARK(BM_GoFmtMixed);
BENCHMARK(BM_SnprintfMixed);
BENCHMARK(BM_GoFmtErrorAndList);
BENCHMARK(BM_GoFmtDetailed);

}  // namespace
}  // namespace pillarwell::base::gofmt

BENCHMARK_MAIN();
