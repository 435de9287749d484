// The default roster password's installation setting.
#include "conf/roster_password.hpp"

#include <gtest/gtest.h>

#include <string>

#include "conf/config.hpp"
#include "test_util.hpp"

namespace pillarwell::conf {
namespace {

using testing::TempDir;

constexpr char kPassword[] = "not-a-real-password";

TEST(RosterPasswordFile, ReadsOnlyAPrivateRegularFile) {
  TempDir dir;
  const struct {
    const char* name;
    std::string contents;
    mode_t mode;
    bool ok;
    std::optional<std::string> want;
  } cases[] = {
      // Literal contents: GCC 12 at -O2 misreads short string concatenations.
      {"owner only", "not-a-real-password\n", 0600, true, kPassword},
      {"group may read", kPassword, 0640, true, kPassword},
      {"windows line end", "not-a-real-password\r\n", 0600, true, kPassword},
      {"only one line end is removed", "not-a-real-password\n\n", 0600, true,
       "not-a-real-password\n"},
      {"empty file", "", 0600, true, std::nullopt},
      {"only a line end", "\n", 0600, true, std::nullopt},
      {"readable by others", kPassword, 0644, false, std::nullopt},
      {"writable by the group", kPassword, 0660, false, std::nullopt},
      {"too large", std::string(kMaxRosterPasswordSize + 1, 'x'), 0600, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir.Write(c.name, c.contents, c.mode);
    auto [password, err] = ReadRosterPasswordFile(path);
    EXPECT_EQ(!err, c.ok) << c.name;
    EXPECT_TRUE(password == c.want) << c.name;
    // The password never shows in an error.
    EXPECT_EQ(err.Message().find(kPassword), std::string::npos) << c.name;
  }

  auto [missing, missing_err] = ReadRosterPasswordFile(dir.path() + "/absent");
  EXPECT_FALSE(missing_err);
  EXPECT_FALSE(missing.has_value());
  auto [directory, directory_err] = ReadRosterPasswordFile(dir.path());
  EXPECT_TRUE(directory_err);
}

TEST(RosterPasswordFile, TheInstalledPasswordIsTheRosterDefault) {
  SetRosterPassword(std::string(kPassword));
  const auto with = DefaultConf();
  auto [loaded, err] = NewConfFromBytes("", {"toml"});
  SetRosterPassword(std::nullopt);
  const auto without = DefaultConf();

  ASSERT_FALSE(err);
  EXPECT_TRUE(with.Roster->Defaults->Password == kPassword);
  EXPECT_TRUE(loaded->Roster->Defaults->Password == kPassword);
  EXPECT_FALSE(without.Roster->Defaults->Password.has_value());
}

}  // namespace
}  // namespace pillarwell::conf
