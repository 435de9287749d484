// Codec costs: decoding requests, encoding responses (checksum included) and the client-side
// response decode, for a small command and for a large inventory-sized answer.
#include <benchmark/benchmark.h>

#include <string>

#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

namespace {

using namespace pillarwell::socketmsg;

// Puts all records into one group. The index goes into the pattern (minion-0, minion-1 and so on),
// so the records differ from each other.
Request MakeRequest(int records) {
  Request req;
  req.Checksum = 0;
  req.RecordGroups.resize(1);
  for (int i = 0; i < records; ++i) {
    RequestRecord rec;
    rec.Pairs.emplace_back("cmd", "inventory");
    rec.Pairs.emplace_back("ptrn", "minion-" + std::to_string(i) + ".example.net");
    req.RecordGroups[0].Records.push_back(std::move(rec));
  }
  return req;
}

// Each record carries one payload of json_size filler bytes together with the pairs of the request
// it answers. With 16 records of 16 KiB the payload alone is 262144 bytes.
Response MakeResponse(int records, size_t json_size) {
  Response resp;
  resp.RecordGroups.resize(1);
  for (int i = 0; i < records; ++i) {
    ResponseRecord rec;
    rec.Pairs.emplace_back(
        FieldValuePair("data", std::string(json_size, 'j')),
        std::vector<FieldValuePair>{{"cmd", "inventory"}, {"ptrn", "minion.example.net"}});
    resp.RecordGroups[0].Records.push_back(std::move(rec));
  }
  return resp;
}

void BM_DecodeRequest(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed. The length of these bytes also gives
  // the throughput.
  auto [bytes, err] = MakeRequest(static_cast<int>(state.range(0))).MarshalBinary();
  for (auto _ : state) {
    // A new object for each pass, so decoding never starts with records left from the pass before;
    // creating and destroying it is part of the time.
    Request req;
    benchmark::DoNotOptimize(req.UnmarshalBinary(bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeRequest)->Arg(1)->Arg(16)->Arg(256);

void BM_EncodeResponse(benchmark::State& state) {
  Response resp = MakeResponse(static_cast<int>(state.range(0)), state.range(1));
  int64_t n = 0;
  for (auto _ : state) {
    // Called on every pass, so its cost is part of the encoding figure.
    resp.RespStat();
    auto [bytes, err] = resp.MarshalBinary();
    // The buffer is gone after the pass, so its size is kept for the throughput. The same response
    // is encoded each time, which makes the last size stand for all of them.
    n = static_cast<int64_t>(bytes.size());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_EncodeResponse)->Args({1, 64})->Args({1, 16 << 10})->Args({16, 16 << 10});

void BM_DecodeResponse(benchmark::State& state) {
  // The payload size counts towards the decoded bytes, so the two argument sets compare a short
  // answer with one of more than 256 KiB.
  auto [bytes, err] =
      MakeResponse(static_cast<int>(state.range(0)), state.range(1)).MarshalBinary();
  for (auto _ : state) {
    Response resp;
    benchmark::DoNotOptimize(resp.UnmarshalBinary(bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeResponse)->Args({1, 64})->Args({16, 16 << 10});

}  // namespace

BENCHMARK_MAIN();
