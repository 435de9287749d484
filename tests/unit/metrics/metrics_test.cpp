#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pillarwell::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, LabelEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabel(c.in), c.want) << c.in;
}

TEST(Metrics, HistogramBucketsAreFixedAndRenderedCumulative) {
  Histogram h;
  h.Observe(100us);  // first bucket (<= 0.5 ms)
  h.Observe(500us);  // on the bound: still the first bucket
  h.Observe(3ms);    // <= 5 ms
  h.Observe(20s);    // beyond the last bound: +Inf only
  EXPECT_EQ(h.buckets[0].Get(), 2u);
  EXPECT_EQ(h.buckets[3].Get(), 1u);
  EXPECT_EQ(h.buckets[kDurationBounds.size()].Get(), 1u);
  EXPECT_EQ(h.Count(), 4u);
  EXPECT_EQ(h.sum_ns.Get(), 100'000u + 500'000u + 3'000'000u + 20'000'000'000u);
}

TEST(Metrics, StatusClassesAndMethods) {
  EXPECT_EQ(ClassOf(200), StatusClass::C2xx);
  EXPECT_EQ(ClassOf(204), StatusClass::C2xx);
  EXPECT_EQ(ClassOf(307), StatusClass::C3xx);
  EXPECT_EQ(ClassOf(404), StatusClass::C4xx);
  EXPECT_EQ(ClassOf(503), StatusClass::C5xx);
  EXPECT_EQ(ClassOf(0), StatusClass::Error);
  EXPECT_EQ(ClassOf(999), StatusClass::Error);
  EXPECT_EQ(MethodOf("LIST"), Method::List);
  EXPECT_EQ(MethodOf("get"), Method::Other);  // methods are case-sensitive
  EXPECT_EQ(MethodOf("PROPFIND"), Method::Other);
}

TEST(Metrics, RenderShowsHistogramAndBuildLabels) {
  SetBuildLabels({"v1.2.3-\"x\"", "abc"});
  {
    CommandTimer t;
    EXPECT_EQ(Get().commands_in_flight.Get(), 1);
    t.Done(1, true);
    CommandTimer past_the_slots;
    past_the_slots.Done(kCommandSlots, false);  // not counted anywhere
  }
  EXPECT_EQ(Get().commands_in_flight.Get(), 0);
  const std::string_view names[] = {"inventory", "roster"};
  const std::string page = Render(names);
  EXPECT_NE(page.find("pillarwell_build_info{version=\"v1.2.3-\\\"x\\\"\",revision=\"abc\"} 1\n"),
            std::string::npos);
  EXPECT_NE(page.find("# TYPE pillarwell_command_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(page.find("pillarwell_commands_total{command=\"roster\",result=\"ok\"} 1\n"),
            std::string::npos);
  EXPECT_NE(
      page.find("pillarwell_command_duration_seconds_bucket{command=\"roster\",le=\"+Inf\"} 1\n"),
      std::string::npos);
  EXPECT_NE(page.find("pillarwell_command_duration_seconds_count{command=\"roster\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(page.find("command=\"rolelst\""), std::string::npos);  // only the slots named
  EXPECT_EQ(page.back(), '\n');
}

}  // namespace
}  // namespace pillarwell::metrics
