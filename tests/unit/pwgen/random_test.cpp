#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pwgen/char_set.hpp"
#include "pwgen/errors.hpp"
#include "pwgen/random_source.hpp"
#include "test_sources.hpp"

namespace pillarwell::pwgen {
namespace {

using testing::FailingSource;
using testing::ScriptedSource;
using testing::StuckSource;

constexpr uint64_t kTop = uint64_t{1} << 63;

TEST(SaferRandInt, RejectsValuesThatWouldBiasTheResult) {
  struct Case {
    const char* name;
    uint64_t m;
    std::deque<uint64_t> script;
    uint64_t want;
    size_t left;  // values not consumed
  } cases[] = {
      // 2^64 mod 3 = 1: the value 0 is rejected, 5 gives 2.
      {"small bound", 3, {0, 5, 7}, 2, 1},
      {"accepted at once", 3, {1, 0}, 1, 1},
      // 2^64 mod (2^63+1) = 2^63-1: everything below is rejected.
      {"large bound", kTop + 1, {kTop - 2, UINT64_MAX}, kTop - 2, 0},
      {"power of two rejects nothing", 8, {0}, 0, 0},
      {"zero counts as one", 0, {12345}, 0, 0},
      {"one", 1, {UINT64_MAX}, 0, 0},
  };
  for (auto& c : cases) {
    ScriptedSource src(c.script);
    auto [v, err] = saferRandInt(c.m, src);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(v, c.want) << c.name;
    EXPECT_EQ(src.Left(), c.left) << c.name;
  }
}

TEST(SaferRandInt, SourceFailuresAndStuckSourcesEndWithAnError) {
  FailingSource failing;
  EXPECT_EQ(saferRandInt(10, failing).err, failing.Err);
  EXPECT_EQ(saferRandInt(1, failing).err, failing.Err);
  // Zero is below 2^64 mod 3 on every try: bounded, not endless.
  StuckSource stuck(0);
  EXPECT_EQ(saferRandInt(3, stuck).err, ErrRandomExhausted);
  EXPECT_EQ(RandInt63n(3, stuck).err, ErrRandomExhausted);
  std::vector<Char> v = {'a', 'b', 'c'};
  EXPECT_EQ(ShuffleChars(v, failing), failing.Err);
}

TEST(RandInt63, ClearsTheTopBit) {
  ScriptedSource src({UINT64_MAX, 0x0102030405060708});
  EXPECT_EQ(RandInt63(src).value, kTop - 1);
  EXPECT_EQ(RandInt63(src).value, 0x0102030405060708u);
}

TEST(RandChar, DrawsUniformlyIncludingDuplicates) {
  const CharSet set = CharSet::FromText("abcdd");
  std::map<Char, int> counts;
  BufferedRandom src(SystemRandom());
  constexpr int kDraws = 25000;
  for (int i = 0; i < kDraws; ++i) {
    auto [c, err] = set.RandChar(src);
    ASSERT_FALSE(err);
    ++counts[c];
  }
  // Expected 5000 (and 10000 for the doubled d); the bounds are more than 15 standard
  // deviations wide.
  EXPECT_EQ(counts.size(), 4u);
  for (Char c : {U'a', U'b', U'c'}) {
    EXPECT_GT(counts[c], 4000) << static_cast<char>(c);
    EXPECT_LT(counts[c], 6000) << static_cast<char>(c);
  }
  EXPECT_GT(counts['d'], 8500);
  EXPECT_LT(counts['d'], 11500);

  EXPECT_EQ(CharSet().RandChar().err, ErrEmptyCharsets);
}

TEST(ShuffleChars, EveryPermutationEquallyLikely) {
  // 60000 shuffles of three characters: each of the six orders is expected 10000 times
  // (standard deviation about 91). A naive shuffle (swap with any position) gives orders
  // 8889 or 11111 times, Sattolo's variant only three orders.
  std::map<std::vector<Char>, int> counts;
  BufferedRandom src(SystemRandom());
  for (int i = 0; i < 60000; ++i) {
    std::vector<Char> v = {'a', 'b', 'c'};
    ASSERT_FALSE(ShuffleChars(v, src));
    ++counts[v];
  }
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [perm, n] : counts) {
    EXPECT_GT(n, 9400);
    EXPECT_LT(n, 10600);
  }
}

TEST(BufferedRandom, PassesBaseErrorsAndData) {
  FailingSource failing;
  BufferedRandom broken(failing);
  uint8_t b[3];
  EXPECT_EQ(broken.Fill(b), failing.Err);

  // Bytes come through in order, across block refills.
  StuckSource sevens(7);
  BufferedRandom buffered(sevens);
  std::vector<uint8_t> big(1500, 0);
  ASSERT_FALSE(buffered.Fill(big));
  EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](uint8_t x) { return x == 7; }));
}

}  // namespace
}  // namespace pillarwell::pwgen
