/*
 * Checks how expressions search a text, how compile errors and exhausted match limits reach the
 * caller, and that a copy works after its source is gone.
 */
#include "base/regex.hpp"

#include <gtest/gtest.h>

namespace pillarwell::base {
namespace {

TEST(Regex, UnanchoredSearch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"eb0", "web01", true},           {"^eb0", "web01", false},    {"^web\\d+$", "web01", true},
      {"web\\d+$", "web01.dc1", false}, {"DC1", "web01.dc1", false}, {"(?i)DC1", "web01.dc1", true},
      {"", "anything", true},
  };
  for (const auto& c : cases) {
    auto [re, err] = Regex::Compile(c.pattern);
    ASSERT_FALSE(err) << c.pattern << ": " << err.Message();
    EXPECT_EQ(re.Search(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Regex, CompileErrorNamesOffset) {
  auto [re, err] = Regex::Compile("web(01");
  ASSERT_TRUE(err);
  EXPECT_FALSE(re.IsValid());
  // Offset 6 is the length of the pattern: the group is still open when the text ends.
  EXPECT_EQ(err.Message(), "missing closing parenthesis at offset 6");
  EXPECT_FALSE(re.Search("web(01"));
}

// A text the expression cannot decide within PCRE2's limits is not "no match": the caller
// learns it, with the pattern named.
TEST(Regex, MatchLimitIsReportedNotTakenForNoMatch) {
  auto [re, err] = Regex::Compile("(a+)+b");
  ASSERT_FALSE(err);
  std::string subject(40, 'a');
  // The trailing b keeps a matcher from giving up early because a required letter is absent. The c
  // still blocks the match, so the many ways to split forty a's get tried.
  subject += "cb";
  errs::Error merr;
  EXPECT_FALSE(re.Search(subject, &merr));
  ASSERT_TRUE(merr);
  EXPECT_EQ(merr.Message(), "regular expression \"(a+)+b\": match limit exceeded");
  // Neither a match nor a plain non-match may set the error.
  errs::Error none;
  EXPECT_TRUE(re.Search("xaab", &none));
  EXPECT_FALSE(re.Search("xaa", &none));
  EXPECT_FALSE(none);
}

TEST(Regex, CopiesShareTheCompiledCode) {
  Regex copy;
  {
    auto [re, err] = Regex::Compile("b+");
    ASSERT_FALSE(err);
    copy = re;
  }
  EXPECT_TRUE(copy.Search("abbbc"));
}

}  // namespace
}  // namespace pillarwell::base
