/*
 * Checks how Version turns a stamp of plain strings into version data and an error, and how that
 * data is printed. The tests start from the tagged release of Base() or from an empty Stamp and
 * change a few fields, so each case shows just what differs. A parameter table covers the short
 * form, the parts and the errors; the other tests compare the longer texts, the raw map and
 * SemverCanonical with literal values. In the table the data is checked even where an error is
 * expected, because both are returned together.
 */
#include <gtest/gtest.h>

#include "version/build_info.hpp"

namespace pillarwell::version {
namespace {

// 40 hexadecimal digits; the first seven are the commitShort of Base().
constexpr char kHash[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";

Stamp Base() {
  Stamp s;
  s.sourceControl = "git";
  s.version = "v1.4.0";
  s.commitHash = kHash;
  s.commitShort = "0a1b2c3";
  s.numCommitsAfterTag = "0";
  s.isDirty = "0";
  // 2023-11-14 22:13:20 UTC, the time the Detail tests expect. buildSudoUser is left at its
  // default, so a test that needs it sets it.
  s.buildTime = "1700000000";
  s.buildUser = "alice";
  s.buildHost = "builder";
  return s;
}

struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  Stamp stamp;
  std::string short_text;
  uint64_t major, minor, patch;
  std::string pre, build;
  std::string error;  // empty: success
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Applies `edit` to a fresh Base(), so rows cannot affect each other. A trailing argument left out
// means that the field is expected to be empty.
Case Make(std::string name, std::function<void(Stamp&)> edit, std::string short_text,
          uint64_t major, uint64_t minor, uint64_t patch, std::string pre = "",
          std::string build = "", std::string error = "") {
  Stamp s = Base();
  edit(s);
  return {std::move(name), s,     std::move(short_text), major,
          minor,           patch, std::move(pre),        std::move(build),
          std::move(error)};
}

class VersionTest : public testing::TestWithParam<Case> {};

TEST_P(VersionTest, ShortFormAndParts) {
  const Case& c = GetParam();
  auto [info, err] = Version(c.stamp);
  EXPECT_EQ(info.Short(), c.short_text);
  EXPECT_EQ(info.Major, c.major);
  EXPECT_EQ(info.Minor, c.minor);
  EXPECT_EQ(info.Patch, c.patch);
  EXPECT_EQ(info.Pre, c.pre);
  EXPECT_EQ(info.Build, c.build);
  EXPECT_EQ(err.Message(), c.error);
}

// Without a tag the short form is "git-" and the full hash, while Pre is expected to hold the hash
// without that prefix.
const std::string kNoSemverHash = std::string("git-") + kHash;

INSTANTIATE_TEST_SUITE_P(
    Stamps, VersionTest,
    testing::Values(
        Make(
            "tag_only", [](Stamp&) {}, "v1.4.0", 1, 4, 0),
        Make(
            "tag_commits_dirty",
            [](Stamp& s) {
              // Commits after the tag bring in the short hash as Pre and the count as Build:
              // v1.4.0, "-0a1b2c3", "+3", then ".dirty". With a count of 0 the hash is left out,
              // so a dirty tree alone gives v1.4.0+0.dirty.
              s.numCommitsAfterTag = "3";
              s.isDirty = "1";
            },
            "v1.4.0-0a1b2c3+3.dirty", 1, 4, 0, "0a1b2c3", "3.dirty"),
        Make(
            "tag_commits_clean", [](Stamp& s) { s.numCommitsAfterTag = "3"; }, "v1.4.0-0a1b2c3+3",
            1, 4, 0, "0a1b2c3", "3"),
        Make(
            "tag_dirty_only", [](Stamp& s) { s.isDirty = "1"; }, "v1.4.0+0.dirty", 1, 4, 0, "",
            "0.dirty"),
        Make(
            "no_tag", [](Stamp& s) { s.version = ""; }, kNoSemverHash, 0, 0, 0, kHash),
        Make(
            "no_tag_dirty",
            [](Stamp& s) {
              // A dirty tree adds the count 0 here too, after the hash instead of a tag.
              s.version = "";
              s.isDirty = "1";
            },
            kNoSemverHash + "+0.dirty", 0, 0, 0, kHash, "0.dirty"),
        Make(
            "all_empty", [](Stamp& s) { s = Stamp{}; }, "-", 0, 0, 0),
        Make(
            "tag_without_v", [](Stamp& s) { s.version = "1.4.0"; }, "1.4.0", 0, 0, 0),
        Make(
            "prerelease_tag", [](Stamp& s) { s.version = "v1.2.3-rc.1"; }, "v1.2.3-rc.1", 1, 2, 3),
        Make(
            "short_tags", [](Stamp& s) { s.version = "v2"; }, "v2", 2, 0, 0),
        Make(
            "short_tag_with_commits",
            [](Stamp& s) {
              // The short form keeps the tag as written, v1.5, while the missing patch number is
              // reported as 0.
              s.version = "v1.5";
              s.numCommitsAfterTag = "2";
            },
            "v1.5-0a1b2c3+2", 1, 5, 0, "0a1b2c3", "2"),
        Make(
            "leading_zero_is_not_semver", [](Stamp& s) { s.version = "v01.2.3"; }, "v01.2.3", 0, 0,
            0),
        Make(
            "huge_major_not_reported", [](Stamp& s) { s.version = "v99999999999999999999.1.7"; },
            "v99999999999999999999.1.7", 0, 1, 7),
        Make(
            "dirty_TRUE_is_clean", [](Stamp& s) { s.isDirty = "TRUE"; }, "v1.4.0", 1, 4, 0),
        Make(
            "dirty_upper_1", [](Stamp& s) { s.isDirty = "1"; }, "v1.4.0+0.dirty", 1, 4, 0, "",
            "0.dirty"),
        Make(
            "blank_then_digit_count_with_semver", [](Stamp& s) { s.numCommitsAfterTag = " 3"; },
            "v1.4.0", 1, 4, 0),
        Make(
            "bad_count_without_semver",
            [](Stamp& s) {
              // Three conditions are needed for this error to show: no tag, a count that does not
              // parse, and no build time. The row before has the same count with a tag and expects
              // neither an error nor a count in the text.
              s.version = "";
              s.numCommitsAfterTag = " 3";
              s.buildTime = "";
            },
            kNoSemverHash, 0, 0, 0, kHash, "", "strconv.ParseUint: parsing \" 3\": invalid syntax"),
        Make(
            "good_time_clears_bad_count",
            [](Stamp& s) {
              // This count does not parse either, but buildTime keeps its valid value from Base(),
              // and then no error is expected.
              s.version = "";
              s.numCommitsAfterTag = "x";
            },
            kNoSemverHash, 0, 0, 0, kHash),
        Make(
            "bad_time_without_semver",
            [](Stamp& s) {
              s.version = "";
              s.buildTime = "yesterday";
            },
            kNoSemverHash, 0, 0, 0, kHash, "",
            "strconv.ParseInt: parsing \"yesterday\": invalid syntax"),
        Make(
            "count_out_of_range",
            [](Stamp& s) {
              s.version = "";
              // This is 2 to the power 64, one more than a uint64_t can hold: the digits are
              // valid, so the error is about range and not syntax.
              s.numCommitsAfterTag = "18446744073709551616";
              // The expected error is still the one of the count, so a blank time must neither
              // replace it with a ParseInt error nor clear it.
              s.buildTime = " ";
            },
            kNoSemverHash, 0, 0, 0, kHash, "",
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range")),
    [](const auto& i) { return i.param.name; });

TEST(VersionDetailTest, TaggedDirtyBuild) {
  Stamp s = Base();
  s.numCommitsAfterTag = "3";
  s.isDirty = "1";
  // With a sudo user that differs from buildUser, the sudo user is shown as the real one: bob is
  // the real user, alice the sudo user.
  s.buildSudoUser = "bob";
  auto [info, err] = Version(s);
  ASSERT_FALSE(err);
  EXPECT_EQ(info.Detail(),
            "v1.4.0-0a1b2c3+3.dirty\n\n"
            "====\nSource Control: git\n"
            "Version Base: v1.4.0\nCommit Hash: " +
                std::string(kHash) +
                "\n"
                "# of Commits Since v1.4.0: 3\n"
                "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
                "====\nMajor: 1\nMinor: 4\nPatch: 0\n"
                "====\n"
                "Real Build User: bob\nSudo Build User: alice\n"
                "Build Time: 2023-11-14 22:13:20 +0000 UTC\n"
                "Build Host: builder\n");
}

// With no commits after the tag and no changes, the text says "Version" instead of "Version Base"
// and has no commit hash line.
TEST(VersionDetailTest, ReleaseBuild) {
  auto [info, err] = Version(Base());
  ASSERT_FALSE(err);
  EXPECT_EQ(info.Detail(),
            "v1.4.0\n\n====\nSource Control: git\nVersion: v1.4.0\n"
            "# of Commits Since v1.4.0: 0\nUncommitted/Unstaged Changes: no (clean build)\n"
            "====\nMajor: 1\nMinor: 4\nPatch: 0\n====\n"
            "Build User: alice\nBuild Time: 2023-11-14 22:13:20 +0000 UTC\nBuild Host: builder\n");
}

TEST(VersionDetailTest, EverythingEmpty) {
  // An absent time prints as year 1, unlike the time "0", which is 1970 in the Meta test. The
  // missing count still prints as 0.
  auto [info, err] = Version(Stamp{});
  ASSERT_FALSE(err);
  EXPECT_EQ(info.Short(), "-");
  EXPECT_EQ(info.Detail(),
            "-\n\n====\nSource Control: \nVersion: (Unversioned)\nCommit Hash: \n"
            "# of Commits Since : 0\nUncommitted/Unstaged Changes: no (clean build)\n====\n"
            "Build User: \nBuild Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n");
}

TEST(VersionDetailTest, TagWithoutVShowsZeroParts) {
  Stamp s = Base();
  s.version = "1.4.0";
  auto [info, err] = Version(s);
  ASSERT_FALSE(err);
  // The tag is printed as stamped, but without its "v" it is no semantic version, so the parts
  // stay 0.
  EXPECT_NE(info.Detail().find("Version: 1.4.0\n# of Commits Since 1.4.0: 0\n"), std::string::npos);
  EXPECT_NE(info.Detail().find("====\nMajor: 0\nMinor: 0\nPatch: 0\n====\n"), std::string::npos);
}

TEST(VersionMetaTest, UsersAndTimes) {
  struct MetaCase {
    std::string user, sudo_user, time, want;
  };
  // Equal users, or an empty sudo user, give a single user line. The times cover the epoch, five
  // seconds before it (23:59:55 on the previous day) and the last second of year 9999.
  const MetaCase cases[] = {
      {"alice", "alice", "0",
       "Build User: alice\nBuild Time: 1970-01-01 00:00:00 +0000 UTC\nBuild Host: builder\n"},
      {"root", "alice", "-5",
       "Real Build User: alice\nSudo Build User: root\n"
       "Build Time: 1969-12-31 23:59:55 +0000 UTC\nBuild Host: builder\n"},
      {"alice", "", "253402300799",
       "Build User: alice\nBuild Time: 9999-12-31 23:59:59 +0000 UTC\nBuild Host: builder\n"},
  };
  for (const auto& c : cases) {
    Stamp s = Base();
    s.buildUser = c.user;
    s.buildSudoUser = c.sudo_user;
    s.buildTime = c.time;
    auto [info, err] = Version(s);
    ASSERT_FALSE(err);
    EXPECT_EQ(info.Meta(), c.want);
  }
}

TEST(VersionRawTest, KeepsStampedValuesUnderTheirKeys) {
  Stamp s = Base();
  s.buildSudoUser = "bob";
  auto [info, err] = Version(s);
  // The keys differ from the field names, such as postTagCommits for numCommitsAfterTag. Whole
  // maps are compared, so an additional key fails the test as well.
  const std::map<std::string, std::string> want = {
      {"sourceControl", "git"}, {"tag", "v1.4.0"},       {"hash", kHash},
      {"shortHash", "0a1b2c3"}, {"postTagCommits", "0"}, {"dirty", "0"},
      {"time", "1700000000"},   {"user", "alice"},       {"sudoUser", "bob"},
      {"host", "builder"},
  };
  EXPECT_EQ(info.Raw(), want);
}

TEST(SemverTest, CanonicalForms) {
  // An empty result means that the text is no semantic version. Missing parts become 0 and the
  // build suffix is dropped, so v1.5-abc+2 gives v1.5.0-abc. Leading zeros are refused in the
  // numbers and in a numeric prerelease such as "-01".
  const std::pair<const char*, const char*> cases[] = {
      {"v1", "v1.0.0"},
      {"v1.2", "v1.2.0"},
      {"v1.2.3", "v1.2.3"},
      {"v1.2.3-rc.1+build.5", "v1.2.3-rc.1"},
      {"v1.5-abc+2", "v1.5.0-abc"},
      {"v0.0.0", "v0.0.0"},
      {"1.2.3", ""},
      {"v", ""},
      {"v1.2.3.4", ""},
      {"v1..2", ""},
      {"v01", ""},
      {"v1.2.3-", ""},
      {"v1.2.3-01", ""},
      {"v1.2.3+", ""},
      {"v1.2.3-a_b", ""},
      {"git-abc", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SemverCanonical(in), want) << in;
}

}  // namespace
}  // namespace pillarwell::version
