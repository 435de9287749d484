#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errs/error.hpp"
#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"
#include "socketmsg/wire.hpp"

namespace pillarwell::errs {
void PrintTo(const Error& e, std::ostream* os) {
  *os << (e ? "error \"" + e.Message() + "\"" : "nil");
}
}  // namespace pillarwell::errs

namespace pillarwell::socketmsg {
namespace {

// "1b 2d c8" and quoted text ('cmd') to bytes.
std::string Bytes(std::string_view spec) {
  std::string out;
  for (size_t i = 0; i < spec.size();) {
    char c = spec[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      size_t end = spec.find('\'', i + 1);
      out.append(spec.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

const std::string kCmdPair = Bytes("00 00 00 03 00 00 00 07 'cmd' 'rolelst'");
const std::string kGroup = Bytes("00 00 00 01 00 00 00 1a 00 00 00 01 00 00 00 12") + kCmdPair;

Request RolelstRequest(bool checksum) {
  Request req;
  if (checksum) req.Checksum = 0;
  req.RecordGroups.resize(1);
  req.RecordGroups[0].Records.resize(1);
  req.RecordGroups[0].Records[0].Pairs.emplace_back("cmd", "rolelst");
  return req;
}

Response OneRecordResponse(uint8_t status, FieldValuePair primary,
                           std::vector<FieldValuePair> original) {
  Response resp;
  resp.Status = status;
  resp.RecordGroups.resize(1);
  resp.RecordGroups[0].Records.resize(1);
  resp.RecordGroups[0].Records[0].Pairs.emplace_back(std::move(primary), std::move(original));
  return resp;
}

TEST(Crc32, MatchesTheIeeeCheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(UnpackInt, OnlyExactlyFourBytesCount) {
  struct Case {
    std::string in;
    uint32_t want;
  } cases[] = {
      {Bytes("00 00 00 22"), 0x22},
      {Bytes("de ad be ef"), 0xdeadbeef},
      {Bytes("00 00 22"), 0},
      {Bytes("00 00 00 00 22"), 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UnpackInt(c.in), c.want);
}

TEST(Golden, RequestWithAndWithoutChecksum) {
  const std::string body = "\x02" + kGroup + "\x03";
  const std::string with = Bytes("1b 2d c8 7f b3 01 00 00 00 01 00 00 00 22") + body + "\x04";
  const std::string without = Bytes("01 00 00 00 01 00 00 00 22") + body + "\x04";
  ASSERT_EQ(with.size(), 51u);
  ASSERT_EQ(without.size(), 46u);

  for (bool checksum : {true, false}) {
    SCOPED_TRACE(checksum);
    Request req = RolelstRequest(checksum);
    EXPECT_EQ(req.Size(), checksum ? 51u : 46u);
    auto [bytes, err] = req.MarshalBinary();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(bytes, checksum ? with : without);

    Request back;
    ASSERT_FALSE(back.UnmarshalBinary(bytes));
    EXPECT_EQ(back.Checksum.has_value(), checksum);
    if (checksum) {
      EXPECT_EQ(*back.Checksum, 0x2dc87fb3u);
    }
    ASSERT_EQ(back.RecordGroups.size(), 1u);
    ASSERT_EQ(back.RecordGroups[0].Records.size(), 1u);
    EXPECT_EQ(back.RecordGroups[0].Records[0].Pairs,
              (std::vector<FieldValuePair>{{"cmd", "rolelst"}}));
  }
  EXPECT_EQ(RolelstRequest(false).RecordGroups[0].Records[0].Pairs[0].Size(), 18u);
  EXPECT_EQ(RolelstRequest(false).RecordGroups[0].Records[0].Size(), 26u);
  EXPECT_EQ(RolelstRequest(false).RecordGroups[0].Size(), 34u);
}

TEST(Golden, DataResponse) {
  Response resp = OneRecordResponse(kStatusACK, {"data", "[\"web\"]"}, {{"cmd", "rolelst"}});
  const std::string want =
      Bytes(
          "06 1b 87 3e 90 bd 01 00 00 00 01 00 00 00 3d 02"
          " 00 00 00 01 00 00 00 35 00 00 00 01 00 00 00 2d"
          " 00 00 00 04 00 00 00 07 'data' '[\"web\"]' 00 00 00 01 00 00 00 12") +
      kCmdPair + "\x03\x04";
  ASSERT_EQ(want.size(), 79u);
  EXPECT_EQ(resp.Size(), 79u);
  auto [bytes, err] = resp.MarshalBinary();
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(resp.Checksum, 0x873e90bdu);

  Response back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  EXPECT_EQ(back.Status, kStatusACK);
  ASSERT_EQ(back.RecordGroups.size(), 1u);
  ASSERT_EQ(back.RecordGroups[0].Records.size(), 1u);
  ASSERT_EQ(back.RecordGroups[0].Records[0].Pairs.size(), 1u);
  const auto& p = back.RecordGroups[0].Records[0].Pairs[0];
  EXPECT_EQ(p.Primary, FieldValuePair("data", "[\"web\"]"));
  EXPECT_EQ(p.OriginalFieldValues, (std::vector<FieldValuePair>{{"cmd", "rolelst"}}));
}

TEST(Golden, ChecksumMismatchErrorResponse) {
  Response resp = OneRecordResponse(kStatusNAK, {"error", "checksums do not match"}, {});
  const std::string want = Bytes(
      "15 1b 84 71 d1 9b 01 00 00 00 01 00 00 00 3b 02"
      " 00 00 00 01 00 00 00 33 00 00 00 01 00 00 00 2b"
      " 00 00 00 05 00 00 00 16 'error' 'checksums do not match' 00 00 00 00 00 00 00 00"
      " 03 04");
  ASSERT_EQ(want.size(), 77u);
  auto [body, gerr] = resp.GenChecksum();
  ASSERT_FALSE(gerr);
  EXPECT_EQ(body.checksum, 0x8471d19bu);
  EXPECT_EQ(body.bytes, want.substr(15, 61));
  auto [bytes, err] = resp.MarshalBinary();
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes, want);
}

// Requests built by hand, decoded, and compared by their group/record/pair shape.
struct DecodeCase {
  std::string name;
  std::string input;
  errs::Error want_err;
  std::vector<std::vector<std::vector<FieldValuePair>>> want;  // groups > records > pairs
};

std::string Frame(std::string_view lead, uint32_t groups, std::string_view groups_bytes,
                  std::string_view start = "\x02", std::string_view end = "\x03\x04") {
  std::string out(lead);
  detail::PutU32(out, groups);
  detail::PutU32(out, static_cast<uint32_t>(groups_bytes.size()));
  out.append(start);
  out.append(groups_bytes);
  out.append(end);
  return out;
}

TEST(RequestDecode, Cases) {
  const std::vector<std::vector<std::vector<FieldValuePair>>> one = {{{{"cmd", "rolelst"}}}};
  std::string bad_sum = Frame("\x1b\x00\x00\x00\x00\x01", 1, kGroup);
  std::string two_groups = kGroup + kGroup;
  // The value announces 7 bytes but the message ends after "rol": the rest reads as zeros.
  std::string cut = Bytes("01 00 00 00 01 00 00 00 22 02") + kGroup.substr(0, kGroup.size() - 4);
  const DecodeCase cases[] = {
      {"zero groups", Bytes("01 00 00 00 00 00 00 00 00 02 03 04"), nullptr, {}},
      {"any first byte is the message start", Frame("\x7f", 1, kGroup), nullptr, one},
      {"markers are not checked", Frame("\x01", 1, kGroup, "\xff", "\xee\xdd"), nullptr, one},
      {"no end markers at all", Frame("\x01", 1, kGroup, "\x02", ""), nullptr, one},
      {"group count larger than present", Frame("\x01", 2, kGroup), ErrEOF, {}},
      {"group count smaller ignores the rest", Frame("\x01", 1, two_groups), nullptr, one},
      {"wrong checksum", bad_sum, errs::ErrBadCksum, {}},
      {"short value is zero-filled", cut, nullptr, {{{{"cmd", std::string("rol\0\0\0\0", 7)}}}}},
      {"header only", Bytes("01 00 00 00 01"), ErrEOF, {}},
      {"checksum marker only", Bytes("1b"), ErrEOF, {}},
      {"empty record and group",
       Frame("\x01", 2,
             Bytes("00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 08 00 00 00 00 00 "
                   "00 00 00")),
       nullptr,
       {{}, {{}}}},
      {"pair with empty name and value",
       Frame("\x01", 1,
             Bytes("00 00 00 01 00 00 00 10 00 00 00 01 00 00 00 08 00 00 00 00 00 "
                   "00 00 00")),
       nullptr,
       {{{{"", ""}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    errs::Error err = req.UnmarshalBinary(c.input);
    EXPECT_EQ(err, c.want_err) << err.Message();
    if (c.want_err) continue;
    ASSERT_EQ(req.RecordGroups.size(), c.want.size());
    for (size_t g = 0; g < c.want.size(); ++g) {
      ASSERT_EQ(req.RecordGroups[g].Records.size(), c.want[g].size());
      for (size_t r = 0; r < c.want[g].size(); ++r) {
        EXPECT_EQ(req.RecordGroups[g].Records[r].Pairs, c.want[g][r]);
      }
    }
  }
}

TEST(RequestDecode, EmptyInputDecodesNothing) {
  Request req = RolelstRequest(true);
  EXPECT_FALSE(req.UnmarshalBinary(""));
  EXPECT_EQ(req.RecordGroups.size(), 1u);
}

TEST(RequestDecode, CutChecksummedRequestFailsTheChecksum) {
  auto [bytes, err] = RolelstRequest(true).MarshalBinary();
  ASSERT_FALSE(err);
  Request req;
  EXPECT_EQ(req.UnmarshalBinary(std::string_view(bytes).substr(0, 30)), errs::ErrBadCksum);
}

TEST(RequestDecode, LimitsBoundWhatAPeerCanAnnounce) {
  DecodeLimits small{.max_body = 64, .max_elements = 8};
  // The body size alone is above the limit.
  EXPECT_EQ(Request().UnmarshalBinary(Bytes("01 00 00 00 01 00 00 01 00"), small), ErrMsgTooLarge);
  // Tiny records whose last pair each announces a 40-byte value: the zero-filled values
  // together exceed the byte budget although each message part is small.
  std::string rec = Bytes("00 00 00 01 00 00 00 0c 00 00 00 00 00 00 00 28 'abcd'");
  std::string group = Bytes("00 00 00 03 00 00 00 3c") + rec + rec + rec;
  EXPECT_EQ(Request().UnmarshalBinary(Frame("\x01", 1, group), small), ErrMsgTooLarge);
  // A count announcing more records than the limit allows, in a zero-filled group.
  const std::string zero_group = Frame("\x01", 1, Bytes("00 00 00 0a 00 00 00 50"), "\x02", "");
  EXPECT_EQ(Request().UnmarshalBinary(zero_group, small), ErrMsgTooLarge);
  // The same messages pass with the default limits.
  EXPECT_FALSE(Request().UnmarshalBinary(Frame("\x01", 1, group)));
  EXPECT_FALSE(Request().UnmarshalBinary(zero_group));
}

TEST(RequestDecode, PairLimitAndZeroFillAllowance) {
  // Three pairs: the third is one too many.
  const std::string three = Frame(
      "\x01", 1,
      Bytes("00 00 00 01 00 00 00 3e 00 00 00 03 00 00 00 36") + kCmdPair + kCmdPair + kCmdPair);
  DecodeLimits two_pairs;
  two_pairs.max_pairs = 2;
  errs::Error err = Request().UnmarshalBinary(three, two_pairs);
  EXPECT_TRUE(errs::Is(err, ErrMsgTooLarge));
  EXPECT_EQ(err.Message(), "request exceeds the limit of 2 pairs");
  EXPECT_FALSE(Request().UnmarshalBinary(three));

  // Only the start of a request arrived: the value "rolelst" lies partly in the missing
  // tail, which reads as zeros up to the allowance and is the end of data past it.
  const std::string whole = Frame("\x01", 1, kGroup);
  const std::string received = whole.substr(0, whole.size() - 6);  // "rol" arrived
  struct Case {
    uint64_t allowance;
    errs::Error want;
  } cases[] = {{0, ErrEOF}, {3, ErrEOF}, {4, nullptr}, {64ull << 20, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowance);
    DecodeLimits limits;
    limits.max_zero_fill = c.allowance;
    Request req;
    EXPECT_EQ(req.UnmarshalReceived(received, whole.size(), limits), c.want);
    if (c.want) continue;
    ASSERT_EQ(req.RecordGroups.size(), 1u);
    EXPECT_EQ(req.RecordGroups[0].Records[0].Pairs,
              (std::vector<FieldValuePair>{{"cmd", std::string("rol\0\0\0\0", 7)}}));
  }
  // Counts and lengths in the tail are integers, not materialised: they still read as 0.
  Request req;
  EXPECT_FALSE(req.UnmarshalReceived(whole.substr(0, 9), whole.size() + 100, {}));
}

TEST(Crc32, ZeroTailIsComputedWithoutTheZeros) {
  const std::string head = "some real bytes";
  for (uint64_t zeros : {0ull, 1ull, 2ull, 3ull, 7ull, 4096ull, 4097ull, (1ull << 20) + 13}) {
    SCOPED_TRACE(zeros);
    const std::string whole = head + std::string(zeros, '\0');
    detail::View v{head.data(), head.size(), head.size() + zeros};
    EXPECT_EQ(v.Crc32(), Crc32(whole));
  }
  // Announced gigabytes that never came are checked without walking them (each length
  // gives its own checksum).
  const detail::View three_gib{head.data(), head.size(), head.size() + (3ull << 30)};
  const detail::View one_less{head.data(), head.size(), head.size() + (3ull << 30) - 1};
  EXPECT_NE(three_gib.Crc32(), one_less.Crc32());
}

TEST(FieldValuePairDecode, ReadsNameAndValueSeparately) {
  FieldValuePair p;
  // A short name is zero-filled; with it the bytes are used up.
  EXPECT_FALSE(p.UnmarshalBinary(Bytes("00 00 00 03 00 00 00 00 'ab'")));
  EXPECT_EQ(p, FieldValuePair(std::string("ab\0", 3), ""));
  EXPECT_EQ(FieldValuePair().UnmarshalBinary(Bytes("00 00 00 03 00 00 00 02 'ab'")), ErrEOF);
  EXPECT_EQ(FieldValuePair().UnmarshalBinary(Bytes("00 00 00 02")), ErrEOF);
  EXPECT_FALSE(p.UnmarshalBinary(Bytes("00 00 00 01 00 00 00 02 'abc' 'ignored'")));
  EXPECT_EQ(p, FieldValuePair("a", "bc"));
}

TEST(ResponseDecode, Failures) {
  auto [good, err] =
      OneRecordResponse(kStatusACK, {"data", "null"}, {{"cmd", "roster"}}).MarshalBinary();
  ASSERT_FALSE(err);
  std::string no_marker = good;
  no_marker[1] = '\x01';
  std::string flipped = good;
  flipped[good.size() - 6] ^= 0x20;
  struct Case {
    std::string name;
    std::string input;
    errs::Error want;
  } cases[] = {
      {"marker missing", no_marker, errs::ErrBadSocketHdr},
      {"body changed", flipped, errs::ErrBadCksum},
      {"status only", good.substr(0, 1), ErrEOF},
      {"cut short", good.substr(0, good.size() - 10), errs::ErrBadCksum},
      {"intact", good, nullptr},
  };
  for (const auto& c : cases) {
    Response r;
    EXPECT_EQ(r.UnmarshalBinary(c.input), c.want) << c.name;
  }
}

TEST(Encode, SizeMatchesEncodingAndEmptyListsRoundTrip) {
  Response resp;
  resp.RecordGroups.resize(3);
  resp.RecordGroups[1].Records.resize(2);
  resp.RecordGroups[1].Records[1].Pairs.emplace_back(FieldValuePair("data", ""),
                                                     std::vector<FieldValuePair>{});
  resp.RecordGroups[2].Records.resize(1);
  resp.RecordGroups[2].Records[0].Pairs.emplace_back(
      FieldValuePair("", "v"), std::vector<FieldValuePair>{{"a", ""}, {"", "b"}});
  auto [bytes, err] = resp.MarshalBinary();
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes.size(), resp.Size());
  Response back;
  ASSERT_FALSE(back.UnmarshalBinary(bytes));
  ASSERT_EQ(back.RecordGroups.size(), 3u);
  EXPECT_TRUE(back.RecordGroups[0].Records.empty());
  ASSERT_EQ(back.RecordGroups[1].Records.size(), 2u);
  EXPECT_TRUE(back.RecordGroups[1].Records[0].Pairs.empty());
  EXPECT_TRUE(back.RecordGroups[1].Records[1].Pairs[0].OriginalFieldValues.empty());
  EXPECT_EQ(back.RecordGroups[2].Records[0].Pairs[0].OriginalFieldValues,
            resp.RecordGroups[2].Records[0].Pairs[0].OriginalFieldValues);

  for (const auto& g : resp.RecordGroups) {
    EXPECT_EQ(g.MarshalBinary().value.size(), g.Size());
    ResponseRecordGroup gb;
    ASSERT_FALSE(gb.UnmarshalBinary(g.MarshalBinary().value));
    EXPECT_EQ(gb.Size(), g.Size());
  }
  // Empty lists are a count 0 and a size 0.
  EXPECT_EQ(RequestRecord().MarshalBinary().value, Bytes("00 00 00 00 00 00 00 00"));
  EXPECT_EQ(RequestRecordGroup().MarshalBinary().value, Bytes("00 00 00 00 00 00 00 00"));
  EXPECT_EQ(ResponseFieldValuePair().MarshalBinary().value, std::string(16, '\0'));
}

TEST(Encode, OverlongGroupIsLeftOutAndTurnsTheStatusToNak) {
  for (uint8_t status : {kStatusACK, kStatusNAK}) {
    Response resp = OneRecordResponse(status, {"data", std::string(40, 'x')}, {});
    resp.RecordGroups.resize(2);
    resp.RecordGroups[1].Records.resize(1);
    resp.RecordGroups[1].Records[0].Pairs.emplace_back(FieldValuePair("data", "ok"),
                                                       std::vector<FieldValuePair>{});
    auto [bytes, err] = resp.MarshalBinary(/*max_len=*/48);
    EXPECT_TRUE(errs::Is(err, ErrFieldTooLong));
    EXPECT_EQ(resp.Status, kStatusNAK);
    Response back;
    ASSERT_FALSE(back.UnmarshalBinary(bytes));
    ASSERT_EQ(back.RecordGroups.size(), 1u);
    EXPECT_EQ(back.RecordGroups[0].Records[0].Pairs[0].Primary.Value.String(), "ok");
  }
  Request req = RolelstRequest(true);
  req.RecordGroups[0].Records[0].Pairs[0].Value = std::string(40, 'x');
  EXPECT_EQ(req.MarshalBinary(32).err, ErrFieldTooLong);
}

TEST(RespStat, OnlyPrimaryPairsNamedErrorInAnyCase) {
  struct Case {
    std::string primary;
    std::string echoed;
    uint8_t want;
  } cases[] = {
      {"error", "", kStatusNAK},  {"ERROR", "", kStatusNAK},     {"eRRoR", "", kStatusNAK},
      {"errors", "", kStatusACK}, {"data", "error", kStatusACK}, {"", "", kStatusACK},
  };
  for (const auto& c : cases) {
    std::vector<FieldValuePair> echo;
    if (!c.echoed.empty()) echo.emplace_back(c.echoed, "x");
    Response r = OneRecordResponse(kStatusNAK, {c.primary, "x"}, echo);
    r.RespStat();
    EXPECT_EQ(r.Status, c.want) << c.primary;
  }
  Response empty;
  empty.Status = kStatusNAK;
  empty.RespStat();
  EXPECT_EQ(empty.Status, kStatusACK);
}

TEST(ConnId, StampReachesEveryLevel) {
  Request req;
  ASSERT_FALSE(req.UnmarshalBinary(Frame("\x01", 2, kGroup + kGroup)));
  EXPECT_TRUE(req.RecordGroups[0].Records[0].Pairs[0].ConnId().IsZero());
  Uuid id = Uuid::FromRandomBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  req.StampConnId(id);
  EXPECT_EQ(req.ConnId(), id);
  for (const auto& g : req.RecordGroups) {
    EXPECT_EQ(g.ConnId(), id);
    for (const auto& r : g.Records) {
      EXPECT_EQ(r.ConnId(), id);
      for (const auto& p : r.Pairs) EXPECT_EQ(p.ConnId(), id);
    }
  }
  ResponseFieldValuePair rp(req.RecordGroups[0].Records[0].Pairs[0], {});
  EXPECT_EQ(rp.ConnId(), id);
}

TEST(Uuid, CanonicalVersion4Text) {
  Uuid id = Uuid::FromRandomBytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(id.String(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::FromRandomBytes({}).String(), "00000000-0000-4000-8000-000000000000");
}

TEST(Summary, NamesAndSizesButNoValues) {
  Response r = OneRecordResponse(kStatusACK, {"data", "s3cr3t-password"},
                                 {{"cmd", "inventory"}, {"pt\nrn", "minion-secret-name"}});
  const std::string s = r.Summary();
  EXPECT_EQ(s.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(s.find("minion-secret"), std::string::npos);
  EXPECT_EQ(s.find("inventory"), std::string::npos);
  EXPECT_NE(s.find("\"data\" (15 bytes)"), std::string::npos) << s;
  EXPECT_NE(s.find("\"pt\\nrn\" (18 bytes)"), std::string::npos) << s;
}

}  // namespace
}  // namespace pillarwell::socketmsg
