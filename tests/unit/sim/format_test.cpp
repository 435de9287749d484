// Value formats of the simulators: Vault times and durations, Snipe-IT display dates, and
// the prefix arithmetic of the NetBox filters.
#include <gtest/gtest.h>

#include "licenses_sim.hpp"
#include "net.hpp"
#include "util.hpp"

namespace pillarwell::sim {
namespace {

TEST(FormatTest, GoStyleTimestamps) {
  // 2017-08-29T03:01:59.630922845Z
  Clock::time_point t{std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(1503975719) + std::chrono::nanoseconds(630922845))};
  Clock::time_point whole{std::chrono::seconds(1503975719)};
  Clock::time_point tenth{std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(1503975719) + std::chrono::milliseconds(500))};
  struct Case {
    Clock::time_point t;
    int offset;
    const char* want;
  } cases[] = {
      {t, 0, "2017-08-29T03:01:59.630922845Z"},
      {whole, 0, "2017-08-29T03:01:59Z"},
      {tenth, 120, "2017-08-29T05:01:59.5+02:00"},
      {whole, -330, "2017-08-28T21:31:59-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rfc3339Nano(c.t, c.offset), c.want);
  EXPECT_EQ(Rfc3339Micro(t), "2017-08-29T03:01:59.630922Z");
}

TEST(FormatTest, Durations) {
  struct Case {
    Json in;
    bool ok;
    int64_t want;
  } cases[] = {
      {Json(3600), true, 3600},   {Json("90s"), true, 90},       {Json("1h30m"), true, 5400},
      {Json("-1h"), true, -3600}, {Json("768h"), true, 2764800}, {Json("120"), true, 120},
      {Json("1x"), false, 0},     {Json("."), false, 0},         {Json(true), false, 0}};
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(ParseDuration(c.in, &got), c.ok) << c.in.dump();
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in.dump();
    }
  }
}

TEST(FormatTest, PhpDateLetters) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"Y-m-d", "2025-04-26"},
      {"D M d, Y", "Sat Apr 26, 2025"},
      {"Y-m-d h:i A", "2025-04-26 02:43 PM"},
      {"D M d, Y g:iA", "Sat Apr 26, 2025 2:43PM"},
      {"l jS \\o\\f F", "Saturday 26th of April"},
      {"d.m.y H:i:s", "26.04.25 14:43:03"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhpDate(c.format, 2025, 4, 26, 14, 43, 3), c.want);
  EXPECT_EQ(PhpDate("g A", 2025, 1, 1, 0, 0, 0), "12 AM");
}

TEST(FormatTest, PrefixContainment) {
  struct Case {
    const char* outer;
    const char* inner;
    bool contains;
  } cases[] = {
      {"10.1.2.0/24", "10.1.2.3", true},       {"10.1.2.0/24", "10.1.2.3/24", true},
      {"10.1.2.0/24", "10.1.3.1", false},      {"10.1.2.0/24", "10.1.0.0/16", false},
      {"10.0.0.0/8", "10.1.2.0/24", true},     {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::1", false}, {"10.0.0.0/8", "::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto outer = ParseIpNet(c.outer), inner = ParseIpNet(c.inner);
    ASSERT_TRUE(outer && inner);
    EXPECT_EQ(outer->Contains(*inner), c.contains) << c.outer << " " << c.inner;
  }
  for (const char* bad : {"10.1.2.0/33", "300.1.1.1", "10.1.2.0/", "x"}) {
    EXPECT_FALSE(ParseIpNet(bad)) << bad;
  }
  EXPECT_EQ(ParseIpNet("10.1.2.3/24")->Network().Text(), "10.1.2.0/24");
}

}  // namespace
}  // namespace pillarwell::sim
