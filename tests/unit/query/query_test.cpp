/*
 * Checks both ends of a query: turning command-line words into the field/value pairs of a request
 * record, and turning a response into output text, error text and an exit code. The parsers return
 * a result paired with an error, and tests look at the result only when success is expected.
 * Responses are built in memory, so nothing here needs a running daemon.
 */
#include "query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pillarwell::tools::query {
namespace {

using socketmsg::FieldValuePair;

TEST(ParsePair, LiteralAndHexValues) {
  // The first "=" ends the name, so later "=" and ":" belong to the value. A name ending in ":x"
  // marks a hex value, which needs an even number of hex digits: "0A02" gives two bytes, "1"
  // fails. An empty value is allowed, an empty name is not.
  struct Case {
    std::string arg;
    bool ok;
    FieldValuePair want;
  } cases[] = {
      {"ptrn=web01", true, {"ptrn", "web01"}},
      {"filter=site:ams=1", true, {"filter", "site:ams=1"}},
      {"ptrn=", true, {"ptrn", ""}},
      {"sub:x=01", true, {"sub", std::string(1, '\x01')}},
      {"objecttype:x=0A02", true, {"objecttype", "\x0a\x02"}},
      {"blob:x=", true, {"blob", ""}},
      {"a:x=1", false, {}},
      {"a:x=zz", false, {}},
      {"novalue", false, {}},
      {"=value", false, {}},
  };
  for (const auto& c : cases) {
    auto [pair, err] = ParsePair(c.arg);
    EXPECT_EQ(!err, c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(pair, c.want) << c.arg;
    }
  }
}

TEST(ParseRecordSpec, CommandFirstThenPairs) {
  // Any run of spaces or tabs separates words, and the first word becomes the value of "cmd".
  auto [rec, err] = ParseRecordSpec("  roster\tptrn=web*  method=glob ");
  ASSERT_FALSE(err);
  EXPECT_EQ(rec.Pairs,
            (std::vector<FieldValuePair>{{"cmd", "roster"}, {"ptrn", "web*"}, {"method", "glob"}}));
  EXPECT_TRUE(ParseRecordSpec("   ").second);
  EXPECT_TRUE(ParseRecordSpec("roles oops").second);
  EXPECT_TRUE(MakeRecord("", {}).second);
}

socketmsg::Response Answer(uint8_t status,
                           std::vector<std::pair<std::string, std::string>> primaries) {
  // Puts one record per primary pair into a single group. Each carries the same origin pairs,
  // which Render shows in front of error texts.
  socketmsg::Response r;
  r.Status = status;
  r.RecordGroups.resize(1);
  for (auto& [name, value] : primaries) {
    socketmsg::ResponseRecord rec;
    rec.Pairs.emplace_back(FieldValuePair(name, value),
                           std::vector<FieldValuePair>{{"cmd", "roles"}, {"sub", "\x01"}});
    r.RecordGroups[0].Records.push_back(std::move(rec));
  }
  return r;
}

TEST(Render, DataToOutErrorsToErrAndStatusToExitCode) {
  Rendered ok = Render(Answer(socketmsg::kStatusACK, {{"data", "[\"a\",\"b\"]"}}), false);
  EXPECT_EQ(ok.out, "[\"a\",\"b\"]\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.exit_code, kExitAck);

  Rendered pretty = Render(Answer(socketmsg::kStatusACK, {{"data", "{\"a\":[1]}"}}), true);
  EXPECT_EQ(pretty.out, "{\n  \"a\": [\n    1\n  ]\n}\n");

  Rendered mixed = Render(
      Answer(socketmsg::kStatusNAK, {{"data", "null"}, {"error", "no data handler configured"}}),
      true);
  EXPECT_EQ(mixed.out, "null\n");
  EXPECT_EQ(mixed.err, "error (cmd=roles sub=\\x01): no data handler configured\n");
  EXPECT_EQ(mixed.exit_code, kExitNak);

  // Not valid JSON: printed as it came even when pretty printing.
  EXPECT_EQ(Render(Answer(socketmsg::kStatusACK, {{"data", "{oops"}}), true).out, "{oops\n");
}

TEST(HexDump, OffsetsBytesAndText) {
  EXPECT_EQ(HexDump(std::string("\x1b"
                                "abc",
                                4)),
            "00000000  1b 61 62 63                                      |.abc|\n");
  // A full line takes 78 characters with its newline, so the substring starts at the second line.
  // A short line is padded: 2 hex digits and 45 spaces fill the 47 columns of sixteen bytes.
  EXPECT_EQ(HexDump(std::string(17, 'z')).substr(78),
            "00000010  7a" + std::string(45, ' ') + "  |z|\n");
}

}  // namespace
}  // namespace pillarwell::tools::query
