#include "paths/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pillarwell::paths {
namespace {

namespace fs = std::filesystem;

// A temporary directory that is also $HOME and the working directory for the test.
class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pw-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", dir_.c_str(), 1);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(dir_);
  }
  void Touch(const std::string& rel) { std::ofstream(dir_ + "/" + rel) << "x"; }

  std::string dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

TEST(CleanTest, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"/../x", "/x"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/a/b/..", "/a"},
      {"abc/def/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "input " << in;
}

TEST_F(PathsTest, ExpandHomeForms) {
  struct passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  const std::pair<std::string, std::string> cases[] = {
      {"~", dir_},
      {"~/", dir_},
      {"~/logs/../x.toml", dir_ + "/x.toml"},
      {"~root", root_home},
      {"~root/a//b", Clean(root_home + "/a/b")},
      {"/etc/./salt/", "/etc/./salt/"},  // no tilde: left alone, not even cleaned
      {"rel/x", "rel/x"},
      {"a~/b", "a~/b"},
  };
  for (const auto& [in, want] : cases) {
    std::string p = in;
    EXPECT_FALSE(ExpandHome(p)) << in;
    EXPECT_EQ(p, want) << in;
  }
}

TEST_F(PathsTest, ExpandHomeErrorsLeaveThePathAlone) {
  std::string empty;
  auto err = ExpandHome(empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "empty path");

  std::string p = "~no-such-user-pw/x";
  err = ExpandHome(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "user: unknown user no-such-user-pw");
  EXPECT_EQ(p, "~no-such-user-pw/x");
}

TEST_F(PathsTest, RealPathIsAbsoluteAndClean) {
  const std::pair<std::string, std::string> cases[] = {
      {"x.toml", dir_ + "/x.toml"},
      {"./a/../b/", dir_ + "/b"},
      {"~/c", dir_ + "/c"},
      {"/etc//salt/./p.xml", "/etc/salt/p.xml"},
  };
  for (const auto& [in, want] : cases) {
    std::string p = in;
    EXPECT_FALSE(RealPath(p)) << in;
    EXPECT_EQ(p, want) << in;
  }
  std::string bad;
  EXPECT_TRUE(RealPath(bad));
}

TEST_F(PathsTest, RealPathExistsDistinguishesMissingFromFailure) {
  Touch("file");
  std::string p = "~/file";
  auto [exists, err] = RealPathExists(p);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(err);
  EXPECT_EQ(p, dir_ + "/file");

  p = "missing";
  auto missing = RealPathExists(p);
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(p, dir_ + "/missing");

  // A file used as a directory is a failure of the query, not "missing".
  p = "file/below";
  auto failed = RealPathExists(p);
  EXPECT_FALSE(failed.value);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Message(), "stat " + dir_ + "/file/below: not a directory");
  EXPECT_EQ(ErrnoOf(failed.err), ENOTDIR);
}

TEST_F(PathsTest, RealPathExistsStatFollowsLinks) {
  fs::create_directory(dir_ + "/d");
  fs::create_directory_symlink(dir_ + "/d", dir_ + "/link");
  std::string p = "link";
  auto [st, err] = RealPathExistsStat(p);
  ASSERT_FALSE(err);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_EQ(p, dir_ + "/link");  // canonical, but links are not resolved
}

TEST_F(PathsTest, MakeDirIfNotExist) {
  mode_t old = umask(022);
  std::string p = "~/a/b/c";
  EXPECT_FALSE(MakeDirIfNotExist(p));
  umask(old);
  EXPECT_EQ(p, dir_ + "/a/b/c");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string again = "a/b";  // exists: nothing to do
  EXPECT_FALSE(MakeDirIfNotExist(again));

  Touch("plain");
  std::string file = "plain";
  auto err = MakeDirIfNotExist(file);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "path " + dir_ + "/plain exists but is not a directory");

  std::string under_file = "plain/sub";
  EXPECT_TRUE(MakeDirIfNotExist(under_file));
}

}  // namespace
}  // namespace pillarwell::paths
