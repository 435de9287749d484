/*
 * Checks that strings, numbers and whole documents are written as compact JSON in the style of
 * Go's encoder, both through the streaming writer and from a parsed document.
 */
#include "base/gojson.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace pillarwell::base::gojson {
namespace {

TEST(GoJson, StringEscapes) {
  // Inputs with control bytes pass an explicit length, since a plain literal would end at the NUL.
  // Each byte of an invalid sequence gets its own replacement: the two-byte overlong form gives
  // two, the surrogate three.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                  // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},        // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(GoJson, Numbers) {
  // Plain digits are used from 1e-6 up to below 1e21, the exponent form outside that range. NaN
  // has no JSON form and becomes null.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},          {0.0, "0"},          {-0.0, "0"},          {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},      {1e-6, "0.000001"},
      {1e-7, "1e-7"},      {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
}

TEST(GoJson, WriterAndDomAreCompactAndOrdered) {
  Writer w;
  w.BeginObject().Key("b").Int(-1).Key("a").BeginArray().Uint(2).Bool(true).Null().EndArray();
  w.Key("c").BeginObject().EndObject().Key("d").Raw("[1]").EndObject();
  EXPECT_EQ(w.str(), R"({"b":-1,"a":[2,true,null],"c":{},"d":[1]})");

  auto doc = nlohmann::json::parse(R"({"z":1,"a":{"y":[1.5,"<"],"b":null},"B":2.0})");
  // Keys are sorted by byte value, so "B" comes before "a".
  EXPECT_EQ(Dump(doc), R"({"B":2,"a":{"b":null,"y":[1.5,"\u003c"]},"z":1})");
}

// A parsed document renders to text that parses back to a document rendering the same
// text. "-0" reads as the integer 0, so negative zero is written as 0.
TEST(GoJson, DumpOfAParsedDocumentIsStable) {
  // The last two integers lie one beyond the unsigned and signed 64-bit ranges, so the parser
  // reads them as doubles.
  for (const char* text : {"[-0.0,-0,0.0,-1e-7,1e19,18446744073709551616,-9223372036854775809]",
                           R"({"position":-0.0,"n":{"m":[1.0,-0.0]}})"}) {
    const std::string first = Dump(nlohmann::json::parse(text));
    EXPECT_EQ(Dump(nlohmann::json::parse(first)), first) << text;
  }
  EXPECT_EQ(Dump(nlohmann::json::parse("[-0.0]")), "[0]");
}

}  // namespace
}  // namespace pillarwell::base::gojson
