#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace pillarwell::base {
namespace {

struct TextCase {
  std::string_view in;
  std::string_view trimmed;  // TrimSpace
  bool blank;                // IsBlank
  std::string_view lower;    // ToLower
};

class Strings : public testing::TestWithParam<TextCase> {};

TEST_P(Strings, TrimBlankLower) {
  const auto& c = GetParam();
  EXPECT_EQ(TrimSpace(c.in), c.trimmed);
  EXPECT_EQ(IsBlank(c.in), c.blank);
  EXPECT_EQ(ToLower(c.in), c.lower);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, Strings,
    testing::Values(TextCase{"", "", true, ""}, TextCase{" \t\n\v\f\r", "", true, " \t\n\v\f\r"},
                    TextCase{"  Web01 \n", "Web01", false, "  web01 \n"},
                    TextCase{"a", "a", false, "a"}, TextCase{"A b\tC", "A b\tC", false, "a b\tc"},
                    // Only ASCII counts: no-break space, NUL and UTF-8 letters stay.
                    TextCase{"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", false, "\xc2\xa0x\xc2\xa0"},
                    TextCase{"\0 "sv, "\0"sv, false, "\0 "sv},
                    TextCase{" \xc3\x89T\xc3\x89 ", "\xc3\x89T\xc3\x89", false,
                             " \xc3\x89t\xc3\x89 "},
                    TextCase{"@[`{Z", "@[`{Z", false, "@[`{z"}));

TEST(Strings, TrimAnyTrimsOnlyTheGivenCharacters) {
  EXPECT_EQ(TrimAny("\v x \f", " \t\r\n"), "\v x \f");
  EXPECT_EQ(TrimAny("\r\n x y\t", " \t\r\n"), "x y");
  EXPECT_EQ(TrimAny("--", "-"), "");
}

TEST(Strings, EqualFoldIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
}

struct RuneCase {
  std::string_view text;
  int32_t cp;
  size_t len;
};

class Runes : public testing::TestWithParam<RuneCase> {};

TEST_P(Runes, FirstCharacter) {
  const auto& c = GetParam();
  const Rune r = DecodeRune(c.text, 0);
  EXPECT_EQ(r.cp, c.cp);
  EXPECT_EQ(r.len, c.len);
}

INSTANTIATE_TEST_SUITE_P(Cases, Runes,
                         testing::Values(RuneCase{"a", 'a', 1}, RuneCase{"\0"sv, 0, 1},
                                         RuneCase{"\x7f", 0x7f, 1}, RuneCase{"\xc3\xa9x", 0xe9, 2},
                                         RuneCase{"\xe2\x80\xa8", 0x2028, 3},
                                         RuneCase{"\xf0\x9f\x98\x80", 0x1f600, 4},
                                         RuneCase{"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
                                         // Invalid: one byte at a time.
                                         RuneCase{"\x80", -1, 1},      // continuation byte first
                                         RuneCase{"\xff", -1, 1},      // no such lead byte
                                         RuneCase{"\xc3", -1, 1},      // truncated
                                         RuneCase{"\xe2\x80", -1, 1},  // truncated
                                         RuneCase{"\xc3(", -1, 1},     // bad continuation
                                         RuneCase{"\xc0\x80", -1, 1},  // overlong NUL
                                         RuneCase{"\xe0\x80\xaf", -1, 1},        // overlong "/"
                                         RuneCase{"\xed\xa0\x80", -1, 1},        // surrogate U+D800
                                         RuneCase{"\xf4\x90\x80\x80", -1, 1}));  // past U+10FFFF

TEST(Runes, DecodesAtTheGivenOffset) {
  const std::string_view s = "a\xc3\xa9";
  EXPECT_EQ(DecodeRune(s, 1).cp, 0xe9);
  EXPECT_EQ(DecodeRune(s, 2).cp, -1);  // a continuation byte on its own
}

struct EscapeCase {
  std::string_view text;
  std::string_view want;
};

class EscapeForLogCases : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLogCases, LeavesNoControlAndNoLineBreak) {
  const auto& c = GetParam();
  const std::string got = EscapeForLog(c.text);
  EXPECT_EQ(got, c.want);
  for (size_t i = 0; i < got.size(); i += DecodeRune(got, i).len) {
    EXPECT_FALSE(IsControl(DecodeRune(got, i).cp)) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeForLogCases,
    testing::Values(EscapeCase{"db01.dc1.example.com", "db01.dc1.example.com"},
                    EscapeCase{"a\nFORGED [CRITICAL]", "a\\nFORGED [CRITICAL]"},
                    EscapeCase{"\r\t\a\b\f\v", "\\r\\t\\a\\b\\f\\v"},
                    EscapeCase{"\x1b[2J", "\\x1b[2J"}, EscapeCase{"\0x"sv, "\\x00x"},
                    EscapeCase{"\x7f", "\\x7f"},
                    EscapeCase{"\xc2\x9b"
                               "31m",
                               "\\u009b31m"},               // C1 CSI
                    EscapeCase{"\xc2\x85", "\\u0085"},      // NEL
                    EscapeCase{"\xe2\x80\xa8", "\\u2028"},  // line separator
                    EscapeCase{"\xef\xbb\xbf", "\\ufeff"},
                    EscapeCase{"\x9b\xff", "\\x9b\\xff"},            // invalid UTF-8
                    EscapeCase{"back\\slash", "back\\\\slash"},      // escapes stay unambiguous
                    EscapeCase{"\"quoted\" 'x'", "\"quoted\" 'x'"},  // no quote given
                    EscapeCase{"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}));

TEST(EscapeForLog, EscapesTheQuoteGiven) {
  EXPECT_EQ(EscapeForLog("say \"hi\"\n", '"'), "say \\\"hi\\\"\\n");
}

TEST(Classes, ControlsAndUnicodeSpaces) {
  for (int32_t cp : {0x00, 0x1f, 0x7f, 0x80, 0x9f}) EXPECT_TRUE(IsControl(cp)) << cp;
  for (int32_t cp : {0x20, 0x7e, 0xa0, 0x2028, -1}) EXPECT_FALSE(IsControl(cp)) << cp;
  for (int32_t cp : {0x09, 0x0d, 0x1c, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x200a, 0x2028, 0x2029,
                     0x202f, 0x205f, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << cp;
  }
  for (int32_t cp : {0x00, 0x08, 0x0e, 0x21, 0x200b, 0xfeff, -1}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << cp;
  }
}

}  // namespace
}  // namespace pillarwell::base
