// The pure parts of connection handling: the chunked reader, the error response and the
// command dispatcher.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"
#include "multierr/multi_error.hpp"
#include "recording_logger.hpp"
#include "server/listener/base_server.hpp"
#include "server/listener/byte_budget.hpp"
#include "server/listener/command_table.hpp"
#include "server/listener/err_response.hpp"
#include "server/listener/request_framer.hpp"
#include "socketmsg/response.hpp"
#include "socketmsg/wire.hpp"
#include "test_support.hpp"

namespace pillarwell::server::listener {
namespace {

using socketmsg::FieldValuePair;
using testing::Pairs;

struct Step {
  int number;
  ChunkKind kind;
  uint64_t size;
};

// Feeds `bytes` chunk by chunk as the connection handler would and records the steps.
std::vector<Step> Walk(RequestFramer& f, const std::string& bytes) {
  std::vector<Step> steps;
  size_t pos = 0;
  while (auto s = f.Next()) {
    steps.push_back({s->number, s->kind, s->size});
    std::string chunk(s->size, '\0');
    for (size_t i = 0; i < s->size && pos + i < bytes.size(); ++i) chunk[i] = bytes[pos + i];
    pos += s->size;
    if (f.Feed(chunk)) break;
  }
  return steps;
}

TEST(RequestFramer, ChunksWithAndWithoutChecksum) {
  const Pairs rolelst = {{"cmd", "rolelst"}};
  for (bool checksum : {true, false}) {
    SCOPED_TRACE(checksum);
    const std::string bytes = testing::EncodeRequest({rolelst}, checksum);
    RequestFramer f(1024);
    auto steps = Walk(f, bytes);
    std::vector<std::pair<ChunkKind, uint64_t>> want;
    if (checksum) {
      want = {{ChunkKind::kLead, 1},       {ChunkKind::kChecksum, 4},  {ChunkKind::kMsgStart, 1},
              {ChunkKind::kGroupCount, 4}, {ChunkKind::kGroupSize, 4}, {ChunkKind::kBody, 37}};
    } else {
      want = {{ChunkKind::kLead, 1},
              {ChunkKind::kGroupCount, 4},
              {ChunkKind::kGroupSize, 4},
              {ChunkKind::kBody, 37}};
    }
    ASSERT_EQ(steps.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(steps[i].number, static_cast<int>(i));
      EXPECT_EQ(steps[i].kind, want[i].first);
      EXPECT_EQ(steps[i].size, want[i].second);
    }
    EXPECT_EQ(f.Chunks(), checksum ? 6 : 4);
    EXPECT_EQ(f.Buffer(), bytes);
  }
}

TEST(RequestFramer, RefusesAnOversizedBodyBeforeReadingIt) {
  RequestFramer f(33);  // the rolelst body is 34 bytes
  const std::string bytes = testing::EncodeRequest({{{"cmd", "rolelst"}}}, false);
  auto steps = Walk(f, bytes);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps.back().kind, ChunkKind::kGroupSize);
  EXPECT_EQ(f.AnnouncedBodySize(), 34u);
  EXPECT_FALSE(f.Next().has_value());

  RequestFramer g(33);
  ASSERT_FALSE(g.Feed("\x01"));
  ASSERT_FALSE(g.Feed(std::string("\0\0\0\1", 4)));
  EXPECT_EQ(g.Feed(std::string("\xff\xff\xff\xff", 4)), socketmsg::ErrMsgTooLarge);
}

TEST(RequestFramer, BodyGrowsWithTheBytesThatArriveNotWithTheAnnouncedSize) {
  const std::string bytes = testing::EncodeRequest({{{"cmd", "rolelst"}, {"x", "yz"}}}, false);
  // Fed one byte at a time, as a slow peer would send them: the same chunks, the same buffer.
  RequestFramer f(1024);
  std::vector<int> numbers;
  for (char c : bytes) {
    auto step = f.Next();
    ASSERT_TRUE(step);
    if (step->missing == step->size) numbers.push_back(step->number);
    ASSERT_FALSE(f.Feed(std::string_view(&c, 1)));
  }
  EXPECT_FALSE(f.Next());
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(f.Buffer(), bytes);
  EXPECT_EQ(f.MissingBytes(), 0u);

  // A header announcing 64 MiB, a few body bytes, then the end of the stream: nothing is
  // allocated for the missing part, which is only counted.
  const uint64_t announced = 64ull << 20;
  RequestFramer g(announced);
  std::string head("\x01\0\0\0\x01", 5);
  head.append("\x04\0\0\0", 4);
  ASSERT_FALSE(g.Feed(head + "\x02" + "abc"));
  auto step = g.Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kind, ChunkKind::kBody);
  EXPECT_EQ(step->size, announced + 3);
  EXPECT_EQ(step->missing, announced - 1);
  EXPECT_LT(g.Buffer().capacity(), 1024u);
  EXPECT_LE(g.CapacityFor(1000), 4096u);
  g.FinishAtEof();
  EXPECT_FALSE(g.Next());
  EXPECT_EQ(g.Chunks(), 4);
  EXPECT_EQ(g.MissingBytes(), announced - 1);
  EXPECT_EQ(g.MessageLength(), 9 + announced + 3);
  EXPECT_LT(g.Buffer().capacity(), 1024u);
}

TEST(RequestFramer, EndOfStreamInTheHeaderZeroFillsIt) {
  // The group count arrived in part: its bytes keep their high-order places.
  RequestFramer f(1024);
  ASSERT_FALSE(f.Feed(std::string("\x1b\0\0\0\0\x01\0\x02", 8)));
  f.FinishAtEof();
  EXPECT_FALSE(f.Next());
  EXPECT_EQ(f.Chunks(), 6);
  EXPECT_EQ(f.Buffer(), std::string("\x1b\0\0\0\0\x01\0\x02\0\0\0\0\0\0", 14));
  EXPECT_EQ(f.MissingBytes(), 3u);  // body start, body end, message end
}

TEST(ByteBudget, LeasesShareTheLimit) {
  auto budget = std::make_shared<ByteBudget>(100);
  {
    Lease a(budget), b(budget);
    EXPECT_TRUE(a.GrowTo(60));
    EXPECT_TRUE(a.GrowTo(40));  // never shrinks
    EXPECT_EQ(a.Held(), 60u);
    EXPECT_FALSE(b.GrowTo(41));
    EXPECT_EQ(b.Held(), 0u);
    EXPECT_TRUE(b.GrowTo(40));
    EXPECT_EQ(budget->Used(), 100u);
    EXPECT_TRUE(a.Set(10));
    EXPECT_TRUE(b.GrowTo(90));
  }
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(budget->TakeChurn(), 150u);
  EXPECT_EQ(budget->TakeChurn(), 0u);

  // A user's share bounds its leases even while the whole budget has room.
  auto share = std::make_shared<ByteBudget>(50);
  Lease a(budget, share), b(budget, share), other(budget);
  EXPECT_TRUE(a.GrowTo(30));
  EXPECT_FALSE(b.GrowTo(30));
  EXPECT_EQ(budget->Used(), 30u) << "a refused charge takes nothing";
  EXPECT_TRUE(other.GrowTo(70));
  EXPECT_FALSE(b.GrowTo(20)) << "the whole budget is full now";
  EXPECT_EQ(share->Used(), 30u);
  a.ReleaseAll();
  EXPECT_EQ(share->Used(), 0u);
  EXPECT_TRUE(b.GrowTo(30));
}

TEST(RequestFramer, EveryChunkKindHasItsErrorText) {
  for (auto k : {ChunkKind::kLead, ChunkKind::kChecksum, ChunkKind::kMsgStart,
                 ChunkKind::kGroupCount, ChunkKind::kGroupSize, ChunkKind::kBody}) {
    EXPECT_TRUE(ChunkErrorFormat(k).starts_with(
        "server.listenerTypes.Socket.handleConn: Received error when reading "));
    EXPECT_EQ(ChunkReadFormat(k).empty(), k == ChunkKind::kMsgStart);
  }
}

TEST(ErrResponseBuilder, ChecksumMismatchAnswer) {
  const std::string bytes = ErrResponseBuilder(errs::ErrBadCksum);
  ASSERT_EQ(bytes.size(), 77u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x15\x1b\x84\x71\xd1\x9b", 6));
}

TEST(ErrResponseBuilder, SkipsNullsAndSpreadsMultiErrors) {
  multierr::Collector multi;
  multi.Add(errs::Error::New("first"));
  multi.Add(errs::Error::New("second"));
  const std::string bytes =
      ErrResponseBuilder(nullptr, {multi.ToError(), nullptr, errs::ErrInvalidCmd});
  socketmsg::Response r;
  ASSERT_FALSE(r.UnmarshalBinary(bytes));
  EXPECT_EQ(r.Status, socketmsg::kStatusNAK);
  ASSERT_EQ(r.RecordGroups.size(), 1u);
  ASSERT_EQ(r.RecordGroups[0].Records.size(), 1u);
  EXPECT_EQ(testing::Primaries(r),
            (std::vector<std::string>{"error=first", "error=second",
                                      "error=an invalid command was specified"}));
  for (const auto& p : r.RecordGroups[0].Records[0].Pairs) {
    EXPECT_TRUE(p.OriginalFieldValues.empty());
  }
}

// Runs the dispatcher on a record and returns the result.
CmdResult RunDispatch(std::shared_ptr<CommandHandler> h, Pairs pairs, base::EventLoop& loop,
                      testing::RecordingLogger* log = nullptr) {
  socketmsg::RequestRecord rec;
  rec.Pairs = std::move(pairs);
  CmdResult out;
  logging::LoggerPtr l = log ? std::shared_ptr<logging::Logger>(log, [](auto*) {})
                             : std::make_shared<logging::NullLogger>();
  (void)loop.RunTask(
      [](CommandContext ctx, socketmsg::RequestRecord rec, CmdResult* out) -> base::ErrTask {
        *out = co_await commands::Dispatch(std::move(ctx), std::move(rec));
        co_return nullptr;
      }(CommandContext{l, std::move(h)}, std::move(rec), &out));
  return out;
}

TEST(Dispatch, WithoutHandlerEveryCommandAnswersNoDataHandler) {
  base::EventLoop loop;
  testing::RecordingLogger log;
  struct Case {
    std::string cmd;
    std::string logged;
  } cases[] = {
      {"inventory",
       "server.listenerTypes.BaseServer.CmdInv: Received error when fetching "
       "Inventory for 00000000-0000-0000-0000-000000000000: no data handler "
       "configured"},
      {"roster",
       "server.listenerTypes.BaseServer.CmdRost: Received error when fetching Roster "
       "for 00000000-0000-0000-0000-000000000000: no data handler configured"},
      {"rolelst",
       "server.listenerTypes.BaseServer.CmdRoleLst: Received error when fetching role "
       "list for 00000000-0000-0000-0000-000000000000: no data handler configured"},
      {"roles",
       "server.listenerTypes.BaseServer.CmdRoles: Received error when fetching role "
       "list for 00000000-0000-0000-0000-000000000000: no data handler configured"},
  };
  for (const auto& c : cases) {
    const Pairs pairs = {{"ptrn", "x"}, {"cmd", c.cmd}, {"sub", "\x01"}};
    CmdResult r = RunDispatch(nullptr, pairs, loop, &log);
    EXPECT_EQ(r.err, errs::ErrNoDataHandler) << c.cmd;
    ASSERT_EQ(r.value.Pairs.size(), 1u);
    EXPECT_EQ(r.value.Pairs[0].Primary, FieldValuePair("error", "no data handler configured"));
    EXPECT_EQ(r.value.Pairs[0].OriginalFieldValues, pairs);
    EXPECT_TRUE(log.Has(c.logged)) << c.logged;
  }
}

// Answers each command with the name of the handler method that ran.
class NamingHandler final : public CommandHandler {
 public:
  base::Task<CommandAnswer> Inventory(socketmsg::RequestRecord) override {
    co_return Ok("Inventory");
  }
  base::Task<CommandAnswer> Roster(socketmsg::RequestRecord) override { co_return Ok("Roster"); }
  base::Task<CommandAnswer> RoleList(socketmsg::RequestRecord) override {
    co_return Ok("RoleList");
  }
  base::Task<CommandAnswer> Roles(socketmsg::RequestRecord) override { co_return Ok("Roles"); }

 private:
  static CommandAnswer Ok(std::string name) { return CommandAnswer{std::move(name), nullptr}; }
};

TEST(Dispatch, EveryTableEntryRunsItsHandlerMethodAndIsCountedInItsSlot) {
  base::EventLoop loop;
  auto h = std::make_shared<NamingHandler>();
  const std::map<std::string_view, std::string> method = {{"inventory", "Inventory"},
                                                          {"roster", "Roster"},
                                                          {"rolelst", "RoleList"},
                                                          {"roles", "Roles"}};
  ASSERT_EQ(kCommands.size(), method.size());
  const auto names = CommandMetricNames();
  for (size_t i = 0; i < kCommands.size(); ++i) {
    const auto& c = kCommands[i];
    EXPECT_EQ(FindCommand(c.name), &c);
    EXPECT_EQ(names[i], c.name);
    auto& ok = metrics::Get().commands[i][metrics::I(metrics::Outcome::Ok)];
    const uint64_t before = ok.Get();
    CmdResult r = RunDispatch(h, {{"cmd", std::string(c.name)}}, loop);
    ASSERT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.value.Pairs[0].Primary, FieldValuePair("data", method.at(c.name))) << c.name;
    EXPECT_EQ(ok.Get(), before + 1) << c.name;
  }
  EXPECT_EQ(names[kInvalidCommandSlot], "invalid");
  auto& invalid = metrics::Get().commands[kInvalidCommandSlot][metrics::I(metrics::Outcome::Error)];
  const uint64_t before = invalid.Get();
  EXPECT_EQ(FindCommand("Inventory"), nullptr);
  EXPECT_EQ(RunDispatch(h, {{"cmd", "Inventory"}}, loop).err, errs::ErrInvalidCmd);
  EXPECT_EQ(invalid.Get(), before + 1);
}

TEST(Dispatch, FirstCmdPairNamesTheCommandCaseSensitively) {
  base::EventLoop loop;
  auto h = std::make_shared<testing::FakeHandler>(loop.executor());
  struct Case {
    Pairs pairs;
    std::string want;
    errs::Error err;
  } cases[] = {
      {{{"cmd", "rolelst"}}, "data=[\"secret-role-value\"]", nullptr},
      {{{"cmd", "rolelst"}, {"cmd", "roster"}}, "data=[\"secret-role-value\"]", nullptr},
      {{{"cmd", "roster"}, {"cmd", "rolelst"}}, "data={\"roster\":true}", nullptr},
      {{{"cmd", "Inventory"}}, "error=an invalid command was specified", errs::ErrInvalidCmd},
      {{{"cmd", ""}}, "error=an invalid command was specified", errs::ErrInvalidCmd},
      {{{"cmd", "rolelst "}}, "error=an invalid command was specified", errs::ErrInvalidCmd},
  };
  for (const auto& c : cases) {
    CmdResult r = RunDispatch(h, c.pairs, loop);
    ASSERT_EQ(r.value.Pairs.size(), 1u);
    const auto& p = r.value.Pairs[0];
    EXPECT_EQ(p.Primary.Name.String() + "=" + p.Primary.Value.String(), c.want);
    EXPECT_EQ(p.OriginalFieldValues, c.pairs);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace pillarwell::server::listener
