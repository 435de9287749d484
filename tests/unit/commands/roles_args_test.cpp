#include <gtest/gtest.h>

#include "server/commands/data_commands.hpp"

#include "../listener/recording_logger.hpp"
#include "base/async.hpp"

namespace pillarwell::server::commands {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

socketmsg::RequestRecord Rec(const Pairs& pairs) {
  socketmsg::RequestRecord r;
  for (const auto& [n, v] : pairs) r.Pairs.emplace_back(std::string(n), std::string(v));
  return r;
}

TEST(RolesArgs, ArgumentRules) {
  using Filters = std::map<std::string, std::vector<std::string>>;
  // The last "role" pair counts, names are trimmed and empty elements stay.
  auto a = ParseRolesArgs(Rec({{"cmd", "roles"}, {"role", "x"}, {"role", " web , ,db.pg"}}));
  ASSERT_TRUE(a.roles.has_value());
  EXPECT_EQ(*a.roles, (std::vector<std::string>{"web", "", "db.pg"}));
  EXPECT_FALSE(a.filters.has_value());
  EXPECT_EQ(a.searchBit, 3);
  EXPECT_FALSE(a.err);

  // Repeated filters collect under their key; split at the first colon.
  a = ParseRolesArgs(Rec({{"filter", "site:dc1"}, {"filter", "site:dc2"}, {"filter", "tag:a:b"}}));
  ASSERT_TRUE(a.filters.has_value());
  EXPECT_EQ(*a.filters, (Filters{{"site", {"dc1", "dc2"}}, {"tag", {"a:b"}}}));
  EXPECT_FALSE(a.roles.has_value());

  // A filter without a colon is refused with an error of its own.
  a = ParseRolesArgs(Rec({{"filter", "nocolon"}}));
  EXPECT_TRUE(errs::Is(a.err, ErrBadFilter));

  // Object type: the last byte's low bits; a zero byte or nothing means both.
  struct {
    std::string value;
    int want;
  } types[] = {{"", 3}, {std::string(1, '\0'), 3}, {"2", 2}, {"1", 1}, {"0", 0x30},
               {"\x01", 1}, {"x\x02", 2}};
  for (const auto& t : types) {
    auto r = ParseRolesArgs(Rec({{"objecttype", t.value}}));
    EXPECT_EQ(r.searchBit & 3, t.want & 3) << t.value;
  }

  // "sub": only the single byte 0x01 is true; the last pair counts.
  EXPECT_TRUE(ParseRolesArgs(Rec({{"sub", "1"}, {"sub", "\x01"}})).exploded);
  EXPECT_FALSE(ParseRolesArgs(Rec({{"sub", "\x01"}, {"sub", "1"}})).exploded);
  EXPECT_FALSE(RoleListExploded(Rec({{"sub", "1"}})));
  EXPECT_TRUE(RoleListExploded(Rec({{"sub", "\x01"}, {"sub", "1"}})));  // the first counts
}


// The command's debug line shows the parsed arguments as Go source forms, absent ones as
// typed nils.
TEST(RolesArgs, DebugLineOfTheCommandShowsThem) {
  auto log = std::make_shared<testing::RecordingLogger>();
  DataCommands cmds(log, std::make_shared<DataHolder>());
  base::EventLoop loop;
  for (const Pairs& pairs :
       {Pairs{{"cmd", "roles"}, {"role", "web, db"}, {"filter", "site:dc1"},
              {"filter", "site:dc2"}, {"filter", "tag:a"}},
        Pairs{{"cmd", "roles"}}}) {
    (void)loop.RunTask([](DataCommands& c, socketmsg::RequestRecord rec) -> base::ErrTask {
      co_return (co_await c.Roles(std::move(rec))).err;
    }(cmds, Rec(pairs)));
  }
  EXPECT_TRUE(log->Has(
      R"(for connection 00000000-0000-0000-0000-000000000000:
	exploded: false
	roles: []string{"web", "db"}
	filter: map[string][]string{"site":[]string{"dc1", "dc2"}, "tag":[]string{"a"}})"));
  EXPECT_TRUE(log->Has(R"(
	roles: []string(nil)
	filter: map[string][]string(nil))"));
  EXPECT_TRUE(log->Has("server.listenerTypes.BaseServer.CmdRoles: Fetching role name map"));
}

}  // namespace
}  // namespace pillarwell::server::commands
