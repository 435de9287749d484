// Plans: steps start when what they need is filled in, in table order when ready together;
// a step whose needs are never met does not run; a step counts only the facts it declares.
#include "datasources/plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pillarwell::datasources::plan {
namespace {

using namespace std::chrono_literals;

enum : Facts { kA = 1, kB = 2, kC = 4, kD = 8, kE = 16 };

struct State {
  explicit State(base::Executor ex) : b_ended(std::move(ex)) {}
  std::vector<std::string> log;
  bool fail_b = false;
  bool throw_c = false;
  // A ends after B (the test's own order, not the plan's).
  base::Event b_ended;
};

base::Task<Facts> A(State* s) {
  s->log.push_back("A start");
  co_await s->b_ended.Wait();
  s->log.push_back("A end");
  co_return kA;
}

base::Task<Facts> B(State* s) {
  s->log.push_back("B start");
  co_await base::Sleep(1ms);
  s->log.push_back("B end");
  s->b_ended.Set();
  co_return s->fail_b ? Facts{0} : Facts{kB};
}

base::Task<Facts> C(State* s) {
  s->log.push_back("C start");
  if (s->throw_c) throw std::runtime_error("boom");
  co_return kC;
}

// Declares kD but also hands back kE, which it does not declare.
base::Task<Facts> D(State* s) {
  s->log.push_back("D start");
  co_return kD | kE;
}

base::Task<Facts> E(State* s) {
  s->log.push_back("E start");
  co_return kE;
}

const std::array<Step<State>, 5> kPlan{{
    {"a", 0, kA, &A},
    {"b", 0, kB, &B},
    // Needs both: started once, by whichever of A and B ends last.
    {"c", kA | kB, kC, &C},
    {"d", kC, kD, &D},
    // Needs kE, which only D hands back without declaring it: never runs.
    {"e", kD | kE, kE, &E},
}};

TEST(Plan, StepsRunWhenWhatTheyNeedIsFilledIn) {
  struct Case {
    const char* name;
    bool fail_b, throw_c;
    Facts want;
    std::vector<std::string> want_log;
    const char* want_err;
  } cases[] = {
      {"all",
       false,
       false,
       kA | kB | kC | kD,
       {"A start", "B start", "B end", "A end", "C start", "D start"},
       nullptr},
      {"a need never met", true, false, kA, {"A start", "B start", "B end", "A end"}, nullptr},
      {"a step throws",
       false,
       true,
       kA | kB,
       {"A start", "B start", "B end", "A end", "C start"},
       "panic: boom"},
  };
  for (const auto& c : cases) {
    base::EventLoop loop;
    State s(loop.executor());
    s.fail_b = c.fail_b;
    s.throw_c = c.throw_c;
    errs::Result<Facts> got;
    loop.RunTask([&]() -> base::ErrTask {
      got = co_await Execute(&s, kPlan);
      co_return nullptr;
    }());
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(s.log, c.want_log) << c.name;
    if (c.want_err) {
      EXPECT_NE(got.err.Message().find(c.want_err), std::string::npos)
          << c.name << ": " << got.err.Message();
    } else {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Message();
    }
  }
}

// A step that waits for what never comes, and one that would follow it.
base::Task<Facts> Waits(State* s) {
  s->log.push_back("W start");
  co_await s->b_ended.Wait();  // never set in this test
  s->log.push_back(s->b_ended.IsSet() ? "W end" : "W cancelled");
  co_return s->b_ended.IsSet() ? Facts{kA} : Facts{0};
}

const std::array<Step<State>, 2> kWaitingPlan{{
    {"w", 0, kA, &Waits},
    {"after w", kA, kB, &B},
}};

// A caller that gives up cancels the running steps and resumes only after every one of them
// has ended: no step outlives the state it points to.
TEST(Plan, ACancelledPlanEndsEveryStepBeforeItReturns) {
  base::EventLoop loop;
  State s(loop.executor());
  std::optional<errs::Result<Facts>> got;
  std::vector<std::string> seen_on_return;
  loop.RunTask([&]() -> base::ErrTask {
    got = co_await base::WithDeadline(Execute(&s, kWaitingPlan), 1ms);
    seen_on_return = s.log;
    co_return nullptr;
  }());
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(seen_on_return, (std::vector<std::string>{"W start", "W cancelled"}));
}

}  // namespace
}  // namespace pillarwell::datasources::plan
