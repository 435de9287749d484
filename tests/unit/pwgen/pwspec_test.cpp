/*
 * Checks the path from pwspec text to generation options, and from options to their debug and JSON
 * forms. Expected options are built by editing a common starting value and compared as a whole, so
 * a field changed by accident fails too. Single specs go through convertPwSpec; ParsePwSpec
 * applies the same syntax to a map of "role:pwspec" entries and groups the results by role. Error
 * cases check both the identity of the error and its exact text. The JSON cases write options,
 * read them back and try documents that must be refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "base/gofmt.hpp"
#include "errs/error.hpp"
#include "pwgen/errors.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "test_sources.hpp"

namespace pillarwell::pwgen {

// Options (never secret) print in their detailed form when an expectation fails.
void PrintTo(const GenOpts& o, std::ostream* os) { *os << base::gofmt::Format("%#v", o); }

namespace {

// What a non-empty pwspec starts from.
GenOpts Base() {
  // Minimums and lengths stay zero. An empty spec is different: it yields defaultPasswordSpec()
  // with its minimums of 4 and lengths 12 to 16, so "l3" does not inherit those.
  GenOpts o;
  o.Alpha = o.Numeric = o.Symbols = true;
  o.Count = 1;
  return o;
}

// Each call edits a fresh Base(), so cases cannot affect one another.
GenOpts With(const std::function<void(GenOpts&)>& edit) {
  GenOpts o = Base();
  edit(o);
  return o;
}

TEST(ConvertPwSpec, BuildsOptions) {
  // The rules behind the cases: items are split at commas and empty ones skipped; the first
  // character picks the option, and an unknown one is ignored, even a multi-byte one. A repeated
  // option replaces the earlier value, so "dab,dc" disables only "c". Flags ignore text after
  // their letter: "a123" equals "a". The e option keeps order and duplicates.
  struct Case {
    std::string spec;
    GenOpts want;
  } cases[] = {
      {"", defaultPasswordSpec()},
      {" \t\n", defaultPasswordSpec()},
      {"\xc2\xa0\xe3\x80\x80", defaultPasswordSpec()},  // no-break and ideographic spaces
      {"l20,L30,u2,N3,s", With([](GenOpts& o) {
         o.LengthMin = 20, o.LengthMax = 30, o.CountUpper = 2, o.CountNumbers = 3;
         o.Symbols = false;
       })},
      {"a,n,s,S", With([](GenOpts& o) {
         o.Alpha = o.Numeric = o.Symbols = false;
         o.ExtendedSymbols = true;
       })},
      {"U3,y4,Y5,u0",
       With([](GenOpts& o) { o.CountLower = 3, o.CountSymbols = 4, o.CountExtended = 5; })},
      {"a123", With([](GenOpts& o) { o.Alpha = false; })},
      {"q5", Base()},
      {"l5,l7", With([](GenOpts& o) { o.LengthMin = 7; })},
      {",,l3,,", With([](GenOpts& o) { o.LengthMin = 3; })},
      {"\xc3\xa9"
       "5,l3",
       With([](GenOpts& o) { o.LengthMin = 3; })},
      {"  l3\n", With([](GenOpts& o) { o.LengthMin = 3; })},
      // Only the whole text is trimmed: " L4" starts with a space and is ignored.
      {"l3, L4", With([](GenOpts& o) { o.LengthMin = 3; })},
      {"u18446744073709551615", With([](GenOpts& o) { o.CountUpper = UINT64_MAX; })},
      {"l007", With([](GenOpts& o) { o.LengthMin = 7; })},
      {"d0O1lI", With([](GenOpts& o) { o.DisabledChars = CharSet::FromText("0O1lI"); })},
      {"dab,dc\xe2\x82\xac",
       With([](GenOpts& o) { o.DisabledChars = CharSet::FromText("c\xe2\x82\xac"); })},
      {"eCBAA", With([](GenOpts& o) { (void)o.SetExplicitCharset(std::string("CBAA"), true); })},
      {"e:;", With([](GenOpts& o) { (void)o.SetExplicitCharset(std::string(":;"), true); })},
  };
  for (const auto& c : cases) {
    auto [got, err] = convertPwSpec(c.spec);
    EXPECT_FALSE(err) << c.spec << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.spec;
  }
}

TEST(ConvertPwSpec, RejectsMissingAndMalformedArguments) {
  // A missing argument gives ErrInvalidPwSpec; a malformed number gives the number parser's error
  // with the offending text quoted. In "l3 ,L4" the inner space is not trimmed, so "3 " reaches
  // the parser and fails. The last case is 2^64, one more than the largest accepted value.
  struct Case {
    std::string spec;
    errs::Error want;  // the error, or a reason it wraps
    std::string message;
  } cases[] = {
      {"u", errs::ErrInvalidPwSpec, "invalid password spec"},
      {"l3,L", errs::ErrInvalidPwSpec, "invalid password spec"},
      {"a,s,d", errs::ErrInvalidPwSpec, "invalid password spec"},
      {"e", errs::ErrInvalidPwSpec, "invalid password spec"},
      {"ux", ErrSyntax, R"(strconv.ParseUint: parsing "x": invalid syntax)"},
      {"u-1", ErrSyntax, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"u+1", ErrSyntax, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"L1.5", ErrSyntax, R"(strconv.ParseUint: parsing "1.5": invalid syntax)"},
      {"l3 ,L4", ErrSyntax, R"(strconv.ParseUint: parsing "3 ": invalid syntax)"},
      {"N\x01", ErrSyntax, R"(strconv.ParseUint: parsing "\x01": invalid syntax)"},
      {"Y18446744073709551616", ErrRange,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& c : cases) {
    auto [got, err] = convertPwSpec(c.spec);
    EXPECT_TRUE(errs::Is(err, c.want)) << c.spec << ": " << err.Message();
    EXPECT_EQ(err.Message(), c.message) << c.spec;
  }
}

TEST(ParsePwSpec, SplitsRoleAndPwspecAtTheFirstColon) {
  const PwSpec raw = {
      {"db_pass", "mysql:l20,L20,s"},
      {"db_root", "mysql"},
      {"web", "nginx:"},
      {"odd", "a:b:l5"},  // role "a", pwspec "b:l5" ("b:l5" is an unknown option)
  };
  auto [got, err] = ParsePwSpec(raw);
  ASSERT_FALSE(err) << err.Message();

  // Results are nested as role, then secret key, so db_pass and db_root land under one role. No
  // colon ("mysql") and nothing after the colon ("nginx:") both mean the default spec.
  const RoleSpecs want = {
      {"mysql",
       {{"db_pass", With([](GenOpts& o) { o.LengthMin = o.LengthMax = 20, o.Symbols = false; })},
        {"db_root", defaultPasswordSpec()}}},
      {"nginx", {{"web", defaultPasswordSpec()}}},
      {"a", {{"odd", Base()}}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParsePwSpec({}).value.empty());
}

TEST(ParsePwSpec, ReportsTheFailingEntry) {
  // Both b and c are malformed; b comes first by key and must be the one reported. The valid entry
  // a must not survive as a partial result.
  const PwSpec raw = {{"a", "r:l3"}, {"b", "r:ux"}, {"c", "r:u"}};
  auto [got, err] = ParsePwSpec(raw);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(err);
  EXPECT_TRUE(errs::Is(err, ErrSyntax));
  EXPECT_EQ(err.Message(), R"(strconv.ParseUint: parsing "x": invalid syntax)");
  // The message holds only the parser's text. Which entry failed has to be read from the
  // PwSpecError: its key, the whole value, and the spec after the colon.
  const auto* detail = errs::As<PwSpecError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->SecretKey, "b");
  EXPECT_EQ(detail->Value, "r:ux");
  EXPECT_EQ(detail->Spec, "ux");
}

TEST(PwSpecText, DebugForms) {
  RoleSpecs specs = {{"r", {{"k", defaultPasswordSpec()}, {"m", MonitoringKeyOpts()}}}};
  // Fields print by position without names. The double space before the lengths is the empty set
  // of disabled characters; the closing [] is the empty explicit set.
  EXPECT_EQ(FormatRoleSpecs(specs),
            "map[r:map[k:{true true true false 4 4 4 0 0  12 16 1 []} "
            "m:{true true false false 0 0 0 0 0  32 32 1 []}]]");
  auto [o, err] = convertPwSpec("eBA,d!,u1");
  ASSERT_FALSE(err);
  // Character sets print as code points in their stored order, so "BA" becomes 66, 65, and counts
  // print in hexadecimal.
  EXPECT_EQ(base::gofmt::Format("%#v", o),
            "pwgenerator.GenOpts{Alpha:true, Numeric:true, Symbols:true, ExtendedSymbols:false, "
            "CountUpper:0x1, CountLower:0x0, CountNumbers:0x0, CountSymbols:0x0, "
            "CountExtended:0x0, DisabledChars:pwgenerator.CharSet{33}, LengthMin:0x0, "
            "LengthMax:0x0, Count:0x1, explicitCharset:pwgenerator.CharSet{66, 65}}");
}

TEST(GenOptsJson, WritesKeysInFieldOrder) {
  EXPECT_EQ(defaultPasswordSpec().ToJson(),
            R"({"do_alpha":true,"do_numeric":true,"do_symbols":true,"do_extended":false,)"
            R"("uppers":4,"lowers":4,"numbers":4,"symbols":0,"extended":0,)"
            R"("length_min":12,"length_max":16,"count":1})");
  auto [o, err] = convertPwSpec("d<&\xc3\xa9,S,Y2,L9,eabc");
  ASSERT_FALSE(err);
  EXPECT_EQ(o.ToJson(),
            R"({"do_alpha":true,"do_numeric":true,"do_symbols":true,"do_extended":true,)"
            R"("uppers":0,"lowers":0,"numbers":0,"symbols":0,"extended":2,)"
            "\"disabled_chars\":\"\\u003c\\u0026\xc3\xa9\","
            R"("length_min":0,"length_max":9,"count":1})");

  // Reading back gives the same options except the explicit set, which is not written.
  auto [back, berr] = GenOpts::FromJsonText(o.ToJson());
  ASSERT_FALSE(berr) << berr.Message();
  o.UnsetExplicitCharset();
  EXPECT_EQ(back, o);
}

TEST(GenOptsJson, ReadsPartialDocumentsAndRejectsWrongTypes) {
  auto [partial, err] = GenOpts::FromJsonText(R"({"do_numeric":true,"length_max":8,"x":[1]})");
  ASSERT_FALSE(err);
  // Reading starts from plain GenOpts, not from Base() or the default spec: absent keys leave
  // flags off and numbers, Count included, at zero. The unknown key "x" is ignored.
  GenOpts want;
  want.Numeric = true;
  want.LengthMax = 8;
  EXPECT_EQ(partial, want);

  // Covers a wrong type, a negative and a fractional number for unsigned fields, a list in place
  // of text, a document that is not an object, and text that is cut off.
  for (const char* bad : {R"({"do_alpha":"yes"})", R"({"uppers":-1})", R"({"count":1.5})",
                          R"({"disabled_chars":[1]})", R"([1])", R"({"uppers":)"}) {
    EXPECT_TRUE(GenOpts::FromJsonText(bad).err) << bad;
  }
  EXPECT_EQ(GenOpts::FromJsonText(R"({"do_alpha":"yes"})").err.Message(),
            "json: cannot unmarshal string into Go struct field GenOpts.do_alpha of type bool");
}

}  // namespace
}  // namespace pillarwell::pwgen
