#include "base/glob.hpp"

#include <gtest/gtest.h>

namespace pillarwell::base {
namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool match;
};

class GlobMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatch, WholeText) {
  const auto& c = GetParam();
  auto [g, err] = Glob::Compile(c.pattern);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(g.Match(c.text), c.match) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    testing::Values(
        // Stars cross dots: there are no separators.
        MatchCase{"web*", "web01.dc1", true}, MatchCase{"web*", "web", true},
        MatchCase{"web*", "db01", false}, MatchCase{"*.dc1", "web01.dc1", true},
        MatchCase{"*", "", true}, MatchCase{"", "", true}, MatchCase{"", "a", false},
        MatchCase{"**", "a.b.c", true}, MatchCase{"a*b*c", "aXbYc", true},
        MatchCase{"a*b*c", "aXbY", false},
        // "?" is exactly one character (a code point, not a byte).
        MatchCase{"web?", "web1", true}, MatchCase{"web?", "web10", false},
        MatchCase{"web?", "web", false}, MatchCase{"h?st", "h\xc3\xa9st", true},
        // Classes, ranges and negation.
        MatchCase{"web[0-9][0-9]", "web07", true}, MatchCase{"web[0-9]", "weba", false},
        MatchCase{"[!a-c]x", "dx", true}, MatchCase{"[!a-c]x", "bx", false},
        MatchCase{"[abc]", "b", true}, MatchCase{"[a-]", "-", true}, MatchCase{"[\\]]", "]", true},
        MatchCase{"[a\\-z]", "b", false}, MatchCase{"[a\\-z]", "-", true},
        // Alternatives, nested, with wildcards and empty branches.
        MatchCase{"{web,db}01", "db01", true}, MatchCase{"{web,db}01", "app01", false},
        MatchCase{"x{a,b{c,d*}}", "xbdzz", true}, MatchCase{"x{a,b{c,d*}}", "xbe", false},
        MatchCase{"a{,b}", "a", true}, MatchCase{"a{,b}", "ab", true},
        MatchCase{"{*.dc1,*.dc2}", "web.dc2", true},
        // Escapes and characters that are special only in context.
        MatchCase{"a\\*", "a*", true}, MatchCase{"a\\*", "ab", false},
        MatchCase{"a,b}", "a,b}", true}, MatchCase{"\\{x\\}", "{x}", true},
        // Invalid UTF-8 bytes are characters of their own.
        MatchCase{"?", "\xff", true},
        MatchCase{"a?b",
                  "a\xff\xfe"
                  "b",
                  false},
        // Many stars against a near miss: linear matching, no blow-up.
        MatchCase{"*a*a*a*a*a*a*a*a*a*a*b",
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

TEST(Glob, CompileErrors) {
  for (const char* p : {"[abc", "[!", "[]", "[!]", "{a,b", "{a,{b}", "abc\\", "[z-a]", "[a\\"}) {
    auto [g, err] = Glob::Compile(p);
    EXPECT_TRUE(err) << p;
    EXPECT_NE(err.Message().find("glob: "), std::string::npos) << err.Message();
  }
  std::string deep(Glob::kMaxDepth + 1, '{');
  deep += std::string(Glob::kMaxDepth + 1, '}');
  EXPECT_TRUE(Glob::Compile(deep).err);
  std::string ok(Glob::kMaxDepth, '{');
  ok += std::string(Glob::kMaxDepth, '}');
  EXPECT_FALSE(Glob::Compile(ok).err);
}

TEST(Glob, QuoteMatchesOnlyItself) {
  const std::string text = "a*b?[c]{d,e}\\f";
  auto [g, err] = Glob::Compile(Glob::Quote(text));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(g.Match(text));
  EXPECT_FALSE(g.Match("aXb?[c]{d,e}\\f"));
}

}  // namespace
}  // namespace pillarwell::base
