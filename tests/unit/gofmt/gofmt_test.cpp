/*
 * Compares a printf-style formatter with the output Go's fmt package gives for the same verbs,
 * flags and values. Each table function returns cases grouped by kind of argument, and the
 * instantiations near the end feed them to the one parameterised test, which formats the arguments
 * and compares the whole text. Mistakes in a format are expected as text inside the result, not as
 * a failure of the call. The plain tests after the tables cover the variadic helpers and the type
 * names of wrapped and collected errors.
 */
#include "base/gofmt.hpp"
#include "base/gofmt_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "multierr/multi_error.hpp"

namespace pillarwell::base::gofmt {
namespace {

struct Point {
  int x, y;
};
// The three texts answer %v, %#v and %T in that order: Point{1, 2} gives {1 2}, test.Point{x:1,
// y:2} and test.Point. A verb that does not fit, such as %d, combines the type and the plain text
// into %!d(test.Point={1 2}).
Arg GoArg(const Point& p) {
  return Arg::Custom("{" + std::to_string(p.x) + " " + std::to_string(p.y) + "}",
                     "test.Point{x:" + std::to_string(p.x) + ", y:" + std::to_string(p.y) + "}",
                     "test.Point");
}

struct Case {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::string format;
  std::vector<Arg> args;
  std::string want;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of a
// dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SprintfTest : public testing::TestWithParam<Case> {};

TEST_P(SprintfTest, MatchesGo) {
  const Case& c = GetParam();
  // The format is added to the message because the printed parameter shows only the case name.
  EXPECT_EQ(Sprintf(c.format, c.args), c.want) << "format: " << c.format;
}

const errs::Error kBoom = errs::Error::New("boom");

// Width counts the sign, and zero padding goes between sign and digits: %05d of -42 is -0042.
// Precision sets the least number of digits, so %.3d of 7 is 007, while precision 0 prints the
// value 0 as nothing. A plain C++ int literal is reported as int32, and %#v turns hexadecimal only
// for unsigned values.
std::vector<Case> Integers() {
  return {
      {"int_v", "%v", {42}, "42"},
      {"int_d_negative", "%d", {-42}, "-42"},
      {"int_width", "[%5d]", {42}, "[   42]"},
      {"int_left", "[%-5d]", {42}, "[42   ]"},
      {"int_zero_pad_sign", "%05d", {-42}, "-0042"},
      {"int_minus_beats_zero", "[%-05d]", {7}, "[7    ]"},
      {"int_plus", "%+d", {5}, "+5"},
      {"int_space", "[% d]", {5}, "[ 5]"},
      {"int_precision", "%.3d", {7}, "007"},
      {"int_precision_zero_value", "[%.0d]", {0}, "[]"},
      {"int_sharp_d", "%#d", {5}, "5"},
      {"int_hex", "%x %X %#x", {255, 255, 255}, "ff FF 0xff"},
      {"int_octal_binary", "%o %b", {8, 5}, "10 101"},
      {"int_char", "%c", {65}, "A"},
      {"int64_min", "%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"uint64_max", "%v", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"uint_sharp_v_is_hex", "%#v", {5u}, "0x5"},
      {"int_sharp_v", "%#v", {-5}, "-5"},
      {"int_type", "%T %T %T", {int64_t{1}, uint8_t{1}, 1u}, "int64 uint8 uint32"},
      {"int_as_string", "%s", {5}, "%!s(int32=5)"},
  };
}

// Width and precision count code points, not bytes: "hé" takes three bytes but two places, so %4s
// adds two spaces and %.2s of "héllo" keeps the é whole. Quoting writes an invalid byte as \xff
// instead of replacing it. A verb that does not fit still applies the width to the value inside
// its error text.
std::vector<Case> BoolsAndStrings() {
  return {
      {"bool_v", "%v %v", {true, false}, "true false"},
      {"bool_t", "%t", {true}, "true"},
      {"bool_s", "%s", {true}, "%!s(bool=true)"},
      {"bool_d", "%d", {false}, "%!d(bool=false)"},
      {"bool_type", "%T", {true}, "bool"},
      {"str_s", "%s and %v", {"abc", std::string("def")}, "abc and def"},
      {"str_width", "[%5s][%-5s]", {"ab", "ab"}, "[   ab][ab   ]"},
      {"str_width_counts_runes", "[%4s]", {"hé"}, "[  hé]"},
      {"str_precision_runes", "%.2s", {"héllo"}, "hé"},
      {"str_quote", "%q", {"a\"b\n\x01"}, R"("a\"b\n\x01")"},
      {"str_sharp_v", "%#v", {"x\ty"}, R"("x\ty")"},
      {"str_invalid_utf8_quoted", "%q", {std::string("a\xff")}, R"("a\xff")"},
      {"str_hex", "%x %X", {"hi", "hi"}, "6869 6869"},
      {"str_d", "%d", {"abc"}, "%!d(string=abc)"},
      {"str_bad_verb_keeps_width", "%5z", {"ab"}, "%!z(string=   ab)"},
      {"str_type", "%T", {"x"}, "string"},
      {"str_empty", "[%v]", {""}, "[]"},
  };
}

// A null pointer, a default Arg and an empty Error all print as nil, and their bad-verb text has
// no type before the value: %!d(<nil>). A filled error behaves like a string under %s and %q, yet
// %T and %#v show the Go type it stands for.
std::vector<Case> NilErrorsCustom() {
  return {
      {"nil_v", "%v", {nullptr}, "<nil>"},
      {"nil_sharp_v", "%#v", {Arg()}, "<nil>"},
      {"nil_s", "%s", {nullptr}, "%!s(<nil>)"},
      {"nil_d", "%d", {nullptr}, "%!d(<nil>)"},
      {"nil_type", "%T", {nullptr}, "<nil>"},
      {"err_v", "%v", {kBoom}, "boom"},
      {"err_s_width", "[%6s]", {kBoom}, "[  boom]"},
      {"err_q", "%q", {kBoom}, R"("boom")"},
      {"err_type", "%T", {kBoom}, "*errors.errorString"},
      {"err_sharp_v", "%#v", {kBoom}, R"(&errors.errorString{s:"boom"})"},
      {"err_d", "%d", {kBoom}, "%!d(*errors.errorString=boom)"},
      {"null_error_is_nil", "%v %T", {errs::Error(), errs::Error()}, "<nil> <nil>"},
      {"custom_v", "%v", {Point{1, 2}}, "{1 2}"},
      {"custom_sharp_v", "%#v", {Point{1, 2}}, "test.Point{x:1, y:2}"},
      {"custom_type", "%T", {Point{1, 2}}, "test.Point"},
      {"custom_d", "%d", {Point{1, 2}}, "%!d(test.Point={1 2})"},
  };
}

// Entries come out in key order whatever order they were listed in, here b before a. An empty map
// or list prints with braces, as in []string{}, and stays distinct from a nil of the same type,
// []string(nil).
std::vector<Case> Maps() {
  using Texts = std::map<std::string, std::string>;
  using Lists = std::map<std::string, std::vector<std::string>>;
  return {
      {"map_keys_in_order", "%#v", {StringMap(Texts{{"b", "2"}, {"a", "1"}})},
       R"(map[string]string{"a":"1", "b":"2"})"},
      {"map_values_quoted", "%#v", {StringMap(Texts{{"k", "say \"hi\""}})},
       R"(map[string]string{"k":"say \"hi\""})"},
      {"map_empty", "%#v %T", {StringMap(Texts{}), StringMap(Texts{})},
       "map[string]string{} map[string]string"},
      {"map_of_lists", "%#v", {StringMap(Lists{{"dc1", {"web", "db"}}, {"dc2", {}}})},
       R"(map[string][]string{"dc1":[]string{"web", "db"}, "dc2":[]string{}})"},
      {"nil_of_a_type", "%#v %T", {Nil("[]string"), Nil("map[string][]string")},
       "[]string(nil) map[string][]string"},
  };
}

// The verb, its width and any bad-verb text apply to each element, not to the list: %3d of 1 and 2
// gives "[  1   2]". Byte lists are the exception under %s and %x, where 104 and 105 read as the
// text "hi"; %v still lists their numbers.
std::vector<Case> Lists() {
  return {
      {"list_v", "%v", {std::vector<std::string>{"a", "b", "c"}}, "[a b c]"},
      {"list_sharp_v", "%#v", {std::vector<std::string>{"a", "b"}}, R"([]string{"a", "b"})"},
      {"list_empty", "%v %#v", {std::vector<int>{}, std::vector<int>{}}, "[] []int32{}"},
      {"list_d_elementwise", "%d", {std::vector<int64_t>{1, -2}}, "[1 -2]"},
      {"list_width_elementwise", "%3d", {std::vector<int>{1, 2}}, "[  1   2]"},
      {"list_bad_verb_elementwise", "%d", {std::vector<std::string>{"a"}}, "[%!d(string=a)]"},
      {"list_type", "%T %T", {std::vector<std::string>{}, std::vector<bool>{}}, "[]string []bool"},
      {"list_of_errors", "%v", {std::vector<errs::Error>{kBoom, errs::Error()}}, "[boom <nil>]"},
      {"list_of_bytes_as_text",
       "%s %x",
       {std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{104, 105}},
       "hi 6869"},
      {"list_of_bytes_v", "%v", {std::vector<uint8_t>{1, 2}}, "[1 2]"},
  };
}

// With %v the exponent form starts at 1e6 and below 0.0001, whatever the number of digits, so
// 1234567.891 becomes 1.234567891e+06. Zero padding goes after the sign, but infinity is padded
// with spaces even when the zero flag is set.
std::vector<Case> Floats() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"float_v", "%v %v %v", {1.5, 0.0, -0.0}, "1.5 0 -0"},
      {"float_v_exponent_from_1e6", "%v %v", {123456.0, 1e6}, "123456 1e+06"},
      {"float_v_small", "%v %v", {0.0001, 0.00001}, "0.0001 1e-05"},
      {"float_v_long", "%v", {1234567.891}, "1.234567891e+06"},
      {"float_f", "%f %.2f", {1.0, 3.14159}, "1.000000 3.14"},
      {"float_f_width", "[%8.3f][%08.3f]", {-3.14159, -3.14159}, "[  -3.142][-003.142]"},
      {"float_e", "%e", {1234.5}, "1.234500e+03"},
      {"float_g_precision", "%.3g", {3.14159}, "3.14"},
      {"float_special", "%v %v %v", {inf, -inf, std::nan("")}, "+Inf -Inf NaN"},
      {"float_inf_no_zero_pad", "[%05v]", {inf}, "[ +Inf]"},
      {"float_plus", "%+.1f", {2.0}, "+2.0"},
      {"float_type", "%T %T", {1.5, 1.5f}, "float64 float32"},
      {"float_d", "%d", {1.5}, "%!d(float64=1.5)"},
  };
}

// Arguments are used up from left to right, and a star takes one before the value: {5, 42} prints
// 42 in width 5. A negative star width aligns left, and a star argument of the wrong type is still
// used up, so 42 follows the BADWIDTH note. A format can earn two notes: "50%-5" with one argument
// lacks a verb and leaves that argument over.
std::vector<Case> Framing() {
  return {
      {"percent", "100%% sure", {}, "100% sure"},
      {"percent_ignores_width", "%5%", {}, "%"},
      {"missing", "%d %s", {1}, "1 %!s(MISSING)"},
      {"missing_sharp_v", "%#v", {}, "%!v(MISSING)"},
      {"extra", "x", {1, "a"}, "x%!(EXTRA int32=1, string=a)"},
      {"extra_nil", "x %v", {1, nullptr}, "x 1%!(EXTRA <nil>)"},
      {"noverb", "50%", {}, "50%!(NOVERB)"},
      {"noverb_after_flags", "50%-5", {1}, "50%!(NOVERB)%!(EXTRA int32=1)"},
      {"bad_verb", "%z", {5}, "%!z(int32=5)"},
      {"bad_verb_utf8", "%ü", {1}, "%!ü(int32=1)"},
      {"star_width", "[%*d]", {5, 42}, "[   42]"},
      {"star_negative_width", "[%*d]", {-3, 7}, "[7  ]"},
      {"star_bad_width", "%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"star_precision", "%.*f", {2, 3.14159}, "3.14"},
      {"literal_only", "plain text", {}, "plain text"},
      {"multibyte_literal", "é%vü", {1}, "é1ü"},
  };
}

// The lambda puts the case name in the test id, as in Integers/SprintfTest.MatchesGo/int_v, so a
// single row can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Integers, SprintfTest, testing::ValuesIn(Integers()),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(BoolsAndStrings, SprintfTest, testing::ValuesIn(BoolsAndStrings()),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(NilErrorsCustom, SprintfTest, testing::ValuesIn(NilErrorsCustom()),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Lists, SprintfTest, testing::ValuesIn(Lists()),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Maps, SprintfTest, testing::ValuesIn(Maps()),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Floats, SprintfTest, testing::ValuesIn(Floats()),
                         [](const auto& i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(Framing, SprintfTest, testing::ValuesIn(Framing()),
                         [](const auto& i) { return i.param.name; });

TEST(FormatTest, VariadicHelpersBuildArgs) {
  EXPECT_EQ(Format("%v-%s-%d", true, std::string("x"), 7), "true-x-7");
  // A call without values is still formatted, so its verb is reported as missing.
  EXPECT_EQ(Format("no values %d"), "no values %!d(MISSING)");
  errs::Error e = Errorf("path %v exists but is not a directory", "/tmp/x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "path /tmp/x exists but is not a directory");
  EXPECT_EQ(Format("%v", Point{3, 4}), "{3 4}");
}

TEST(FormatTest, ErrorKindsPrintTheirTextAndType) {
  auto wrapped = errs::Error::Wrap(errs::Error::New("inner"), "outer");
  // The wrapping text replaces the inner one under %v; "inner" does not appear.
  EXPECT_EQ(Format("%v|%T", wrapped, wrapped), "outer|*fmt.wrapError");
  multierr::Collector c;
  c.Add(errs::Error::New("a"));
  c.Add(errs::Error::New("b"));
  EXPECT_EQ(Format("%v|%T", c.ToError(), c.ToError()), "a\nb|*multierr.MultiError");
}

}  // namespace
}  // namespace pillarwell::base::gofmt
