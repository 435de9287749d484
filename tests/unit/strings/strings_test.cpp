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

}  // namespace
}  // namespace pillarwell::base
