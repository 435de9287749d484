#include "base/http/answer_window.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pillarwell::base::http {
namespace {

using namespace std::chrono_literals;
using Clock = AnswerWindow::Clock;

struct FakeClock {
  Clock::time_point t{std::chrono::hours(1)};
};

Response Answer(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

AnswerWindow Make(FakeClock& c, std::chrono::milliseconds ttl, size_t entries = 100,
                  size_t bytes = 1 << 20) {
  return AnswerWindow({ttl, entries, bytes}, [&c] { return c.t; });
}

TEST(AnswerWindow, ServesACopyUntilTheTtlCountedFromTheRequest) {
  FakeClock c;
  auto w = Make(c, 5s);
  const auto sent = c.t;
  c.t += 2s;  // the answer took 2 s
  w.Put("a", Answer(200, "site"), sent);
  c.t += 2900ms;
  auto hit = w.Find("a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  EXPECT_EQ(hit->body, "site");
  c.t += 100ms;  // 5 s after the request was sent
  EXPECT_FALSE(w.Find("a"));
  EXPECT_EQ(w.stats().entries, 0u);
  EXPECT_EQ(w.stats().hits, 1u);
  EXPECT_EQ(w.stats().misses, 1u);
}

TEST(AnswerWindow, KeepsNotFoundAnswersAndReplacesAKey) {
  FakeClock c;
  auto w = Make(c, 5s);
  EXPECT_FALSE(w.Holds("a"));
  w.Put("a", Answer(404, "{}"), c.t);
  EXPECT_TRUE(w.Holds("a"));
  EXPECT_EQ(w.stats().hits + w.stats().misses, 0u);  // Holds counts no read
  ASSERT_TRUE(w.Find("a"));
  EXPECT_EQ(w.Find("a")->status, 404);
  c.t += 1s;
  w.Put("a", Answer(200, "new"), c.t);
  EXPECT_EQ(w.Find("a")->body, "new");
  EXPECT_EQ(w.stats().entries, 1u);
}

TEST(AnswerWindow, DisabledKeepsNothing) {
  for (auto [ttl, entries, bytes] :
       {std::tuple{0ms, 100ul, 1000ul}, {5000ms, 0ul, 1000ul}, {5000ms, 100ul, 0ul}}) {
    FakeClock c;
    auto w = Make(c, ttl, entries, bytes);
    EXPECT_FALSE(w.Enabled());
    w.Put("a", Answer(200, "x"), c.t);
    EXPECT_FALSE(w.Find("a"));
  }
}

TEST(AnswerWindow, AnAnswerOlderThanTheTtlIsNotKept) {
  FakeClock c;
  auto w = Make(c, 5s);
  const auto sent = c.t;
  c.t += 6s;  // a slow backend: the answer is stale on arrival
  w.Put("a", Answer(200, "x"), sent);
  EXPECT_FALSE(w.Find("a"));
}

TEST(AnswerWindow, BoundsPushOutTheOldestFirst) {
  FakeClock c;
  auto w = Make(c, 5s, /*entries=*/2);
  w.Put("a", Answer(200, "1"), c.t);
  w.Put("b", Answer(200, "2"), c.t);
  w.Put("c", Answer(200, "3"), c.t);
  EXPECT_FALSE(w.Find("a"));
  EXPECT_TRUE(w.Find("b"));
  EXPECT_TRUE(w.Find("c"));
  EXPECT_EQ(w.stats().evicted, 1u);

  // By bytes: each answer here costs its body plus a fixed 128 plus its key.
  auto v = Make(c, 5s, 100, /*bytes=*/2 * (128 + 1 + 100));
  v.Put("a", Answer(200, std::string(100, 'x')), c.t);
  v.Put("b", Answer(200, std::string(100, 'y')), c.t);
  EXPECT_TRUE(v.Find("a"));
  v.Put("c", Answer(200, std::string(100, 'z')), c.t);
  EXPECT_FALSE(v.Find("a"));
  EXPECT_TRUE(v.Find("b"));
  EXPECT_TRUE(v.Find("c"));
  EXPECT_LE(v.stats().bytes, 2u * (128 + 1 + 100));
  // An answer above the whole bound is not kept and pushes nothing out.
  v.Put("d", Answer(200, std::string(1000, 'w')), c.t);
  EXPECT_FALSE(v.Find("d"));
  EXPECT_TRUE(v.Find("b"));
}

TEST(AnswerWindow, ClearForgetsEverything) {
  FakeClock c;
  auto w = Make(c, 5s);
  w.Put("a", Answer(200, "x"), c.t);
  w.Clear();
  EXPECT_FALSE(w.Find("a"));
  EXPECT_EQ(w.stats().bytes, 0u);
}

TEST(AnswerWindow, ADecodedFormBelongsToTheAnswerItWasMadeFrom) {
  FakeClock c;
  auto w = Make(c, 5s, 100, 1000);
  auto kept = w.Put("a", Answer(200, "site"), c.t);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(w.DecodedOf<std::string>("a", kept));
  const size_t bytes = w.stats().bytes;
  w.Attach("a", kept, std::make_shared<const std::string>("decoded site"));
  auto hit = w.Find("a");
  ASSERT_TRUE(w.DecodedOf<std::string>("a", hit));
  EXPECT_EQ(*w.DecodedOf<std::string>("a", hit), "decoded site");
  EXPECT_EQ(w.stats().bytes, 2 * bytes);     // counted as much again as its answer
  EXPECT_FALSE(w.DecodedOf<int>("a", hit));  // another type
  EXPECT_FALSE(w.DecodedOf<std::string>("b", hit));
  // A new answer for the key starts without one; the old answer's form is not attached to it.
  auto newer = w.Put("a", Answer(200, "site v2"), c.t);
  EXPECT_FALSE(w.DecodedOf<std::string>("a", newer));
  w.Attach("a", kept, std::make_shared<const std::string>("stale"));
  EXPECT_FALSE(w.DecodedOf<std::string>("a", newer));
  EXPECT_EQ(w.stats().bytes, bytes + std::string("site v2").size() - std::string("site").size());
  // Within the byte bound only; an erased answer takes its form along.
  auto big = w.Put("b", Answer(200, std::string(700, 'x')), c.t);
  ASSERT_TRUE(big);
  w.Attach("b", big, std::make_shared<const std::string>("too much"));
  EXPECT_FALSE(w.DecodedOf<std::string>("b", big));
  w.Erase("b");
  w.Attach("a", newer, std::make_shared<const std::string>("v2"));
  ASSERT_TRUE(w.DecodedOf<std::string>("a", newer));
  w.Erase("a");
  EXPECT_FALSE(w.DecodedOf<std::string>("a", newer));
  EXPECT_FALSE(w.Find("a"));

  // DecodeShared: decodes once while the answer is kept; what `share` refuses is not kept.
  auto third = w.Put("c", Answer(200, "c"), c.t);
  int decodes = 0;
  auto decode = [&] { return std::to_string(++decodes); };
  auto refuse = [](const std::string&) { return false; };
  auto every = [](const std::string&) { return true; };
  EXPECT_EQ(w.DecodeShared<std::string>("c", third, decode, refuse), "1");
  EXPECT_EQ(w.DecodeShared<std::string>("c", third, decode, every), "2");
  EXPECT_EQ(w.DecodeShared<std::string>("c", third, decode, every), "2");
  EXPECT_EQ(decodes, 2);
}

}  // namespace
}  // namespace pillarwell::base::http
