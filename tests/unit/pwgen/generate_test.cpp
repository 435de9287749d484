// Generation is checked by properties over many passwords; a failing check names the
// property, never the password.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "multierr/multi_error.hpp"
#include "pwgen/errors.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "test_sources.hpp"

namespace pillarwell::pwgen {
namespace {

// What every password of a pwspec must satisfy.
struct Want {
  // Both ends are inclusive and count characters, not bytes.
  size_t min_len, max_len;
  // Not owned: the set must outlive the Checker's constructor, which reads it. Test cases
  // therefore point at named locals or at the shared class sets.
  const CharSet* allowed;
  // The index order has to match `classes` in Checker's constructor. A zero, or an entry left out,
  // means no minimum.
  std::array<size_t, 5> mins{};  // upper, lower, digits, symbols, extended
  std::string forbidden{};
};

// The first property `pw` breaks, or empty text.
class Checker {
 public:
  explicit Checker(const Want& w) : w_(w) {
    // `begin` and `end` come from separate `Chars()` calls, so both have to refer to the same
    // container.
    allowed_.insert(w.allowed->Chars().begin(), w.allowed->Chars().end());
    const CharSet forbidden = CharSet::FromText(w.forbidden);
    forbidden_.insert(forbidden.Chars().begin(), forbidden.Chars().end());
    const CharSet* classes[] = {&UpperChars(), &LowerChars(), &DigitChars(), &SymbolChars(),
                                &ExtendedChars()};
    for (size_t k = 0; k < 5; ++k) {
      // A character in two classes would count for the later one only. Characters in none of the
      // five get no entry and count towards no minimum.
      for (Char c : classes[k]->Chars()) class_of_[c] = k;
    }
  }

  // The order of checks decides which property is named: length first, then each character in
  // turn, then the class minimums. A disabled character that is also outside the allowed set is
  // thus reported as not allowed.
  std::string Violation(const std::string& pw) const {
    // Decoding to characters makes a multi-byte character count once. It also relies on FromText
    // keeping duplicates; otherwise a password with a repeated letter would seem too short.
    const std::vector<Char> chars = CharSet::FromText(pw).Chars();
    if (chars.size() < w_.min_len || chars.size() > w_.max_len) {
      return "length " + std::to_string(chars.size()) + " outside [" + std::to_string(w_.min_len) +
             ", " + std::to_string(w_.max_len) + "]";
    }
    std::array<size_t, 5> counts{};
    for (Char c : chars) {
      if (!allowed_.contains(c)) return "character U+" + std::to_string(c) + " not allowed";
      if (forbidden_.contains(c)) return "disabled character present";
      if (auto it = class_of_.find(c); it != class_of_.end()) ++counts[it->second];
    }
    for (size_t k = 0; k < 5; ++k) {
      if (counts[k] < w_.mins[k]) return "class " + std::to_string(k) + " below its minimum";
    }
    return "";
  }

 private:
  Want w_;
  std::set<Char> allowed_, forbidden_;
  std::map<Char, size_t> class_of_;
};

// Builds the lookup sets on every call, so it suits a few passwords. Loops over thousands keep one
// Checker instead.
std::string Violation(const std::string& pw, const Want& w) { return Checker(w).Violation(pw); }

// 2000 passwords (two calls of 1000).
std::vector<std::string> Generate2000(GenOpts o) {
  // `o` is a copy, so the caller's Count is untouched. One call cannot make all 2000, because
  // Generate refuses a Count of 1025 already.
  o.Count = 1000;
  std::vector<std::string> all;
  for (int i = 0; i < 2; ++i) {
    auto [pws, err] = o.Generate();
    // A non-fatal check, since gtest's ASSERT macros need a function returning void. After a
    // failure the result can be short, so callers that depend on the size check it themselves.
    EXPECT_FALSE(err) << err.Message();
    all.insert(all.end(), pws.begin(), pws.end());
  }
  return all;
}

CharSet Plus(const CharSet& a, const CharSet& b) {
  CharSet s = a;
  s.Append(b);
  return s;
}

TEST(Generate, PasswordsMeetTheirPwspec) {
  const CharSet abc = CharSet::FromText("ABC"), lower_abc = CharSet::FromText("abc");
  const CharSet with_extended = Plus(SafeAsciiChars(), ExtendedChars());
  // The bounds follow from how a length is chosen. With L above the minimum, L itself is not
  // reached: "l6,L9" gives 6 to 8, and the default 12 to 16 gives 12 to 15. Without L the limit is
  // 255, and without l the shortest is 1 or the sum of the minimums: u10 and N10 already need 20.
  struct Case {
    std::string spec;
    Want want;
  } cases[] = {
      {"", {12, 15, &SafeAsciiChars(), {4, 4, 4, 0, 0}}},
      {"l8", {8, 255, &SafeAsciiChars()}},
      {"l16,L16,a,s", {16, 16, &DigitChars()}},
      {"eABC,l4,L4", {4, 4, &abc}},
      // Minimums beside an explicit set are neither applied nor checked against the classes.
      {"eabc,N2,n,l4,L4", {4, 4, &lower_abc}},
      {"S,Y3,l12,L12", {12, 12, &with_extended, {0, 0, 0, 0, 3}}},
      {"d0O1lI", {1, 255, &SafeAsciiChars(), {}, "0O1lI"}},
      {"y2,Y2,S,a,n,l6,L9", {6, 8, &AllSymbolChars(), {0, 0, 0, 2, 2}}},
      // Minimums filling LengthMax exactly: every password has that length.
      {"u10,N10,L20", {20, 20, &SafeAsciiChars(), {10, 0, 10, 0, 0}}},
      // A minimum whose class is mostly disabled draws from what is left.
      {"u3,dABCDEFGHIJKLMNOPQRSTUVWXY,l5,L5",
       {5, 5, &SafeAsciiChars(), {3}, "ABCDEFGHIJKLMNOPQRSTUVWXY"}},
      {"dABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789,l10,L10",
       {10, 10, &SymbolChars()}},
  };
  for (const auto& c : cases) {
    auto [opts, err] = convertPwSpec(c.spec);
    ASSERT_FALSE(err) << c.spec;
    auto pws = Generate2000(opts);
    // Without this, an empty result would pass the loop below without checking anything.
    ASSERT_EQ(pws.size(), 2000u) << c.spec;
    const Checker check(c.want);
    for (const auto& pw : pws) ASSERT_EQ(check.Violation(pw), "") << c.spec;
  }
}

TEST(Generate, MonitoringKeysAre32LettersAndDigits) {
  // No minimums here: a key that happens to hold no digit is still valid.
  const Checker check(Want{32, 32, &AlphaNumChars()});
  for (const auto& pw : Generate2000(MonitoringKeyOpts())) {
    ASSERT_EQ(pw.size(), 32u);
    ASSERT_EQ(check.Violation(pw), "");
  }
}

TEST(Generate, LengthsCoverTheRangeBelowLengthMax) {
  std::map<size_t, int> lengths;
  for (const auto& pw : Generate2000(defaultPasswordSpec())) ++lengths[pw.size()];
  // 12 to 15, each about 500 times; 16 (LengthMax) only when it equals the minimum.
  std::map<size_t, int> seen;
  // The counts are random, so each is reduced to 1 before comparing. A length that never occurred
  // has no entry, which also makes the maps differ.
  for (const auto& [len, n] : lengths) seen[len] = n > 0;
  EXPECT_EQ(seen, (std::map<size_t, int>{{12, 1}, {13, 1}, {14, 1}, {15, 1}}));
}

TEST(Generate, CharactersAreDrawnUniformlyWithDuplicatesWeighted) {
  // 32000 digits, each expected 3200 times (standard deviation about 54).
  std::map<char, int> digits;
  for (const auto& pw : Generate2000(convertPwSpec("l16,L16,a,s").value)) {
    for (char c : pw) ++digits[c];
  }
  // A digit that was never drawn has no entry and would escape the bounds below, so the number of
  // keys is checked first.
  ASSERT_EQ(digits.size(), 10u);
  for (const auto& [d, n] : digits) {
    EXPECT_GT(n, 2600) << d;
    EXPECT_LT(n, 3800) << d;
  }
  // An explicit set keeps duplicates: "a" twice as likely as "b" (expected 33333 of 50000).
  auto [opts, err] = convertPwSpec("eaab,l25,L25");
  ASSERT_FALSE(err);
  int a = 0;
  for (const auto& pw : Generate2000(opts)) a += std::count(pw.begin(), pw.end(), 'a');
  // The standard deviation is about 105, so both bounds lie some 17 deviations away. If the
  // duplicate were dropped, "a" would come near 25000 and fail.
  EXPECT_GT(a, 31500);
  EXPECT_LT(a, 35200);
}

TEST(Generate, ImpossibleOptionsFailBeforeDrawing) {
  // Some cases sit on edges. In "u18446744073709551615,U1" a plain 64-bit sum of the minimums
  // wraps to 0 and would look satisfiable. "l300" has no L, so 300 is compared with the limit of
  // 255. "Y1" fails because extended symbols stay off without S.
  struct Case {
    std::string spec;
    errs::Error want;
  } cases[] = {
      {"u2,a", ErrIncompatCharsetFilter},
      {"U1,a", ErrIncompatCharsetFilter},
      {"N1,n", ErrIncompatCharsetFilter},
      {"y1,s", ErrIncompatCharsetFilter},
      {"Y1", ErrIncompatCharsetFilter},
      {"u1,dABCDEFGHIJKLMNOPQRSTUVWXYZ", ErrIncompatCharsetFilter},
      {"S,Y1,d" + ExtendedChars().String(), ErrIncompatCharsetFilter},
      {"u10,N10,L16", ErrTooSmall},
      {"u18446744073709551615,U1", ErrTooSmall},
      {"l20,L10", ErrSwitchedLenLimits},
      {"l300", ErrSwitchedLenLimits},
      {"a,n,s", ErrEmptyCharsets},
      {"eAB,dBA", ErrEmptyCharsets},
      {"n,s,dABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", ErrEmptyCharsets},
      {"L16385", ErrTooLarge},
      {"l20000,L20000,eab", ErrTooLarge},
  };
  for (auto& c : cases) {
    auto [opts, err] = convertPwSpec(c.spec);
    // Parsing accepts all of these specs; the conflict between options is only found when they are
    // used.
    ASSERT_FALSE(err) << c.spec;
    auto [pws, gerr] = opts.Generate();
    EXPECT_TRUE(pws.empty()) << c.spec;
    EXPECT_EQ(gerr, c.want) << c.spec << ": " << gerr.Message();
    EXPECT_EQ(opts.GenerateOnce().err, c.want) << c.spec;
    // Chars() has to report the same error as both generating calls, including errors about
    // lengths and minimums.
    EXPECT_EQ(opts.Chars().err, c.want) << c.spec;
  }
}

TEST(Generate, CountAndRandomSourceFailures) {
  GenOpts o = defaultPasswordSpec();
  for (uint64_t count : {0u, 1u, 5u}) {
    o.Count = count;
    auto [pws, err] = o.Generate();
    EXPECT_FALSE(err);
    // A Count of zero, as in options that never set it, still yields one password.
    EXPECT_EQ(pws.size(), count == 0 ? 1u : count);
  }
  o.Count = 1025;
  EXPECT_EQ(o.Generate().err, ErrTooLarge);

  // Each failed password is empty text in its place; the errors are collected.
  o.Count = 3;
  testing::FailingSource failing;
  auto [pws, err] = o.Generate(failing);
  ASSERT_EQ(pws.size(), 3u);
  EXPECT_TRUE(std::all_of(pws.begin(), pws.end(), [](const auto& pw) { return pw.empty(); }));
  const auto* multi = err.As<multierr::MultiError>();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->Count(), 3u);
  // The collected error must still match the source's own error, so callers can test for the cause
  // without unpacking the list.
  EXPECT_TRUE(errs::Is(err, failing.Err));
  EXPECT_EQ(err.Message(), "random source broke\nrandom source broke\nrandom source broke");

  // A source stuck on one value ends generation with an error instead of looping.
  testing::StuckSource stuck(0);
  auto [pw, serr] = o.GenerateOnce(stuck);
  EXPECT_TRUE(pw.empty());
  EXPECT_TRUE(errs::Is(serr, ErrRandomExhausted));
}

TEST(Generate, MultiByteCharactersStayWhole) {
  // The explicit set holds characters of three, two and four bytes, so 40 characters take 80 to
  // 160 bytes. Length limits must count characters for this to pass.
  auto [opts, err] = convertPwSpec("e\xe2\x82\xac\xc3\xa9\xf0\x9f\x98\x80,l40,L40");
  ASSERT_FALSE(err);
  const CharSet allowed = opts.ExplicitCharset();
  const Checker check(Want{40, 40, &allowed});
  for (const auto& pw : Generate2000(opts)) {
    ASSERT_EQ(check.Violation(pw), "");
    // Decoding and encoding again must give back the same bytes. Comparing inside ASSERT_TRUE
    // keeps the password out of the failure text, where ASSERT_EQ would print both sides.
    ASSERT_TRUE(CharSet::FromText(pw).String() == pw) << "not valid UTF-8";
  }
}

TEST(GenerateCollection, WrapsEachPasswordWithItsTime) {
  GenOpts o = defaultPasswordSpec();
  o.Count = 4;
  auto [coll, err] = o.GenerateCollection({"sha512"});
  ASSERT_FALSE(err);
  auto doc = nlohmann::json::parse(coll.ToJson());
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["password_defs"].size(), 4u);
  // The fraction is either absent together with its dot or has one to nine digits, the last not
  // zero: "01.5Z" matches, "01.50Z" and "01.0Z" do not.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  const Want want{12, 15, &SafeAsciiChars(), {4, 4, 4, 0, 0}};
  for (const auto& def : doc["password_defs"]) {
    ASSERT_EQ(def.size(), 2u);
    EXPECT_EQ(Violation(def["password"].get<std::string>(), want), "");
    EXPECT_TRUE(std::regex_match(def["generated"].get<std::string>(), rfc3339));
  }

  using std::chrono::system_clock;
  PwCollection fixed{{{"x", system_clock::time_point(std::chrono::milliseconds(1500))},
                      {"y", system_clock::time_point(std::chrono::seconds(86400 * 365))}}};
  // Comparing the whole text also fixes the key order, which a parsed document would not show.
  // 1500 ms gives the fraction ".5"; 365 whole days give none.
  EXPECT_EQ(fixed.ToJson(),
            R"({"password_defs":[{"password":"x","generated":"1970-01-01T00:00:01.5Z"},)"
            R"({"password":"y","generated":"1971-01-01T00:00:00Z"}]})");
}

}  // namespace
}  // namespace pillarwell::pwgen
