#include "pwgen/char_set.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "pwgen/errors.hpp"
#include "pwgen/gen_opts.hpp"
#include "test_sources.hpp"

namespace pillarwell::pwgen {
namespace {

std::vector<Char> AsciiWhere(int (*pred)(int)) {
  std::vector<Char> v;
  for (int c = 0; c < 128; ++c) {
    if (pred(c)) v.push_back(static_cast<Char>(c));
  }
  return v;
}

// Windows-1252 decoded by the C library, for the bytes it defines.
std::vector<Char> Cp1252ByIconv(uint8_t first, uint8_t last) {
  std::vector<Char> out;
  iconv_t cd = iconv_open("UTF-32LE", "CP1252");
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  for (int b = first; b <= last; ++b) {
    char in = static_cast<char>(b);
    char* inp = &in;
    size_t inleft = 1;
    uint8_t buf[4];
    char* outp = reinterpret_cast<char*>(buf);
    size_t outleft = sizeof(buf);
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) continue;
    out.push_back(buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<Char>(buf[3]) << 24);
  }
  iconv_close(cd);
  return out;
}

TEST(CharClasses, AgreeWithIndependentDefinitions) {
  EXPECT_EQ(UpperChars().Chars(), AsciiWhere(isupper));
  EXPECT_EQ(LowerChars().Chars(), AsciiWhere(islower));
  EXPECT_EQ(DigitChars().Chars(), AsciiWhere(isdigit));
  EXPECT_EQ(SymbolChars().Chars(), AsciiWhere(ispunct));
  EXPECT_EQ(SymbolChars().Len(), 32u);

  std::vector<Char> extended = Cp1252ByIconv(0x80, 0xFE);
  ASSERT_EQ(extended.size(), 122u) << "iconv lacks CP1252";
  std::erase_if(extended, [](Char c) { return c == 0xA0 || c == 0xAD; });
  EXPECT_EQ(ExtendedChars().Chars(), extended);
  EXPECT_EQ(ExtendedChars().Len(), 120u);
  EXPECT_EQ(ExtendedChars().Chars().front(), 0x20ACu);
  EXPECT_EQ(ExtendedChars().Chars().back(), 0xFEu);
}

TEST(CharClasses, CombinedSetsAreConcatenations) {
  const auto cat = [](std::initializer_list<const CharSet*> parts) {
    CharSet s;
    for (const auto* p : parts) s.Append(*p);
    return s;
  };
  struct Case {
    const CharSet& set;
    CharSet want;
    size_t len;
  } cases[] = {
      {AlphaChars(), cat({&UpperChars(), &LowerChars()}), 52},
      {AlphaNumChars(), cat({&UpperChars(), &LowerChars(), &DigitChars()}), 62},
      {SafeAsciiChars(), cat({&UpperChars(), &LowerChars(), &DigitChars(), &SymbolChars()}), 94},
      {AllSymbolChars(), cat({&SymbolChars(), &ExtendedChars()}), 152},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set, c.want);
    EXPECT_EQ(c.set.Len(), c.len);
  }
}

TEST(CharSetText, ReadsUtf8WithReplacementForInvalidBytes) {
  constexpr Char R = 0xFFFD;
  struct Case {
    const char* name;
    std::string text;
    std::vector<Char> want;
  } cases[] = {
      {"ascii", "aB1", {'a', 'B', '1'}},
      {"multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {0xE9, 0x20AC, 0x1F600}},
      {"duplicates kept", "aab", {'a', 'a', 'b'}},
      {"lone continuation",
       "\x80"
       "a",
       {R, 'a'}},
      {"truncated", "\xe2\x82", {R, R}},
      {"overlong two-byte", "\xc0\xaf", {R, R}},
      {"overlong three-byte", "\xe0\x80\x80", {R, R, R}},
      {"surrogate", "\xed\xa0\x80", {R, R, R}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}},
      {"bad lead byte", "\xff", {R}},
      {"broken in the middle", "a\xe2(b", {'a', R, '(', 'b'}},
      {"NUL", std::string("\0x", 2), {0, 'x'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CharSet::FromText(c.text).Chars(), c.want) << c.name;
  }
}

TEST(CharSetText, WritesUtf8AndKeepsEmptyInputFromReplacing) {
  const std::string text = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(CharSet::FromText(text).String(), text);
  EXPECT_EQ(CharSet(std::vector<Char>{0xD800, 0x110000}).String(), "\xef\xbf\xbd\xef\xbf\xbd");

  CharSet s = CharSet::FromText("ab");
  EXPECT_FALSE(s.UnmarshalText(""));
  EXPECT_EQ(s.String(), "ab");
  EXPECT_FALSE(s.UnmarshalText("\xe2\x82\xac"));
  EXPECT_EQ(s.Chars(), std::vector<Char>{0x20AC});
  auto [empty_text, err] = CharSet().MarshalText();
  EXPECT_FALSE(err);
  EXPECT_EQ(empty_text, "");
}

TEST(CharSetHas, TakesCodePointsBytesAndOneByteTexts) {
  const CharSet s = CharSet::FromText("a\xc3\xa9");  // a, U+00E9
  struct Case {
    const char* name;
    CharLike c;
    bool present;
    bool bad_type;
  } cases[] = {
      {"Char present", Char{'a'}, true, false},
      {"Char absent", Char{'b'}, false, false},
      {"code point", int32_t{0xE9}, true, false},
      {"negative code point", int32_t{-1}, false, false},
      {"byte as code point", uint8_t{0xE9}, true, false},
      {"one-byte text", std::string("a"), true, false},
      {"one-byte text absent", std::string("z"), false, false},
      {"multi-byte text", std::string("\xc3\xa9"), false, true},
      {"empty text", std::string(), false, true},
  };
  for (const auto& c : cases) {
    auto [present, err] = s.Has(c.c);
    EXPECT_EQ(present, c.present) << c.name;
    EXPECT_EQ(err == ErrBadType, c.bad_type) << c.name;
  }
}

TEST(GetCharset, ReadsEveryAcceptedForm) {
  const std::vector<Char> want = {'a', 0x20AC, 'a'};
  const CharsetSource sources[] = {
      std::string("a\xe2\x82\xac"
                  "a"),
      std::vector<std::string>{"a", "\xe2\x82\xac", "", "a"},
      std::vector<Char>{'a', 0x20AC, 'a'},
      std::vector<uint8_t>{'a', 0xE2, 0x82, 0xAC, 'a'},
  };
  for (const auto& src : sources) {
    auto [set, err] = GetCharset(src);
    EXPECT_FALSE(err) << src.index();
    EXPECT_EQ(set.Chars(), want) << src.index();
  }
  // A list of texts is joined before decoding: a character split across two texts is whole.
  auto [joined, err] = GetCharset(std::vector<std::string>{"\xe2\x82", "\xac"});
  EXPECT_FALSE(err);
  EXPECT_EQ(joined.Chars(), std::vector<Char>{0x20AC});
}

TEST(GetCharset, DynamicValuesOfOtherKindsAreBadTypes) {
  struct Case {
    const char* json;
    std::vector<Char> want;  // when accepted
    bool bad_type;
  } cases[] = {
      {R"("ab")", {'a', 'b'}, false},
      {R"(["a", "b"])", {'a', 'b'}, false},
      {R"([97, 8364])", {'a', 0x20AC}, false},
      {R"([])", {}, false},
      {R"(42)", {}, true},
      {R"(true)", {}, true},
      {R"({"a": 1})", {}, true},
      {R"(null)", {}, true},
      {R"(["a", 98])", {}, true},
      {R"([97, "b"])", {}, true},
      {R"([-1])", {}, true},
      {R"([1114112])", {}, true},
      {R"([1.5])", {}, true},
  };
  for (const auto& c : cases) {
    auto [set, err] = GetCharsetJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(err == ErrBadType, c.bad_type) << c.json;
    if (!c.bad_type) {
      EXPECT_EQ(set.Chars(), c.want) << c.json;
    }
  }
}

TEST(CharSetOrder, SortDedupeAndExplicitSets) {
  CharSet s = CharSet::FromText("zAzaA");
  EXPECT_EQ(sortDedupe(s).String(), "Aaz");
  EXPECT_TRUE(s.Less(1, 0));
  s.Swap(0, 1);
  EXPECT_EQ(s.String(), "AzzaA");

  GenOpts o;
  ASSERT_FALSE(o.SetExplicitCharset(std::string("cabca"), false));
  EXPECT_EQ(o.ExplicitCharset().String(), "abc");
  ASSERT_FALSE(o.SetExplicitCharset(std::string("cabca"), true));
  EXPECT_EQ(o.ExplicitCharset().String(), "cabca");
  o.UnsetExplicitCharset();
  EXPECT_TRUE(o.ExplicitCharset().Empty());
}

}  // namespace
}  // namespace pillarwell::pwgen
