// Command-line parsing and the small pieces of start-up that need no process of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cmd/pillarwell/startup.hpp"
#include "logging/system_paths.hpp"

namespace pillarwell::cmd {
namespace {

struct ArgsCase {
  std::string name;
  std::vector<std::string> argv;
  ParseStatus status;
  bool version, detail, debug;
  std::string config;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class ParseArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, Parses) {
  const ArgsCase& c = GetParam();
  Args args;
  std::ostringstream out, err;
  ParseResult r = ParseArgs(c.argv, args, out, err);
  EXPECT_EQ(r.value, c.status) << err.str();
  EXPECT_EQ(r.value == ParseStatus::kFailed, static_cast<bool>(r.err));
  if (c.status != ParseStatus::kOk) return;
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(args.Version, c.version);
  EXPECT_EQ(args.DetailVersion, c.detail);
  EXPECT_EQ(args.DoDebug, c.debug);
  EXPECT_EQ(args.Config, c.config);
}

const std::string kDef = kDefaultConfig;
constexpr auto kOk = ParseStatus::kOk;
constexpr auto kFail = ParseStatus::kFailed;
constexpr auto kExit = ParseStatus::kExit;

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseArgsTest,
    testing::Values(
        ArgsCase{"nothing", {}, kOk, false, false, false, kDef},
        ArgsCase{"long_flags", {"--version", "--detail", "--debug"}, kOk, true, true, true, kDef},
        ArgsCase{"grouped_short", {"-vVd"}, kOk, true, true, true, kDef},
        ArgsCase{"config_next", {"-c", "/a.xml"}, kOk, false, false, false, "/a.xml"},
        ArgsCase{"config_attached", {"-c/a.xml"}, kOk, false, false, false, "/a.xml"},
        ArgsCase{"config_short_equals", {"-c=/a.xml"}, kOk, false, false, false, "/a.xml"},
        ArgsCase{"config_grouped_equals", {"-dc=/a.xml"}, kOk, false, false, true, "/a.xml"},
        ArgsCase{"config_long_equals", {"--config=/a.xml"}, kOk, false, false, false, "/a.xml"},
        ArgsCase{"config_long_next", {"--config", "~/a.xml"}, kOk, false, false, false, "~/a.xml"},
        ArgsCase{"config_short_equals_empty", {"-c=", "x"}, kOk, false, false, false, ""},
        ArgsCase{"config_long_equals_empty", {"--config=", "x"}, kOk, false, false, false, ""},
        ArgsCase{"value_with_equals", {"-c", "a=b"}, kOk, false, false, false, "a=b"},
        ArgsCase{"positionals_ignored", {"x", "-d", "y"}, kOk, false, false, true, kDef},
        ArgsCase{"double_dash_ends_options",
                 {"-v", "--", "-c", "/a.xml", "--bogus"},
                 kOk,
                 true,
                 false,
                 false,
                 kDef},
        ArgsCase{"help_short", {"-h"}, kExit, false, false, false, kDef},
        ArgsCase{"help_long_with_others", {"-v", "--help"}, kExit, false, false, false, kDef},
        ArgsCase{"unknown_long", {"--bogus"}, kFail, false, false, false, kDef},
        ArgsCase{"unknown_short", {"-x"}, kFail, false, false, false, kDef},
        ArgsCase{"missing_value", {"-c"}, kFail, false, false, false, kDef},
        ArgsCase{"bool_long_with_value", {"--debug=true"}, kFail, false, false, false, kDef},
        ArgsCase{"bool_short_with_value", {"-v=1"}, kFail, false, false, false, kDef}),
    [](const auto& i) { return i.param.name; });

TEST(ParseArgsOutputTest, HelpToOutErrorsToErrAsOneLine) {
  Args args;
  std::ostringstream out, err;
  ParseArgs({"--help"}, args, out, err);
  EXPECT_NE(out.str().find("Specify the path to Pillarwell configuration file."),
            std::string::npos);
  EXPECT_NE(out.str().find("/etc/salt/pillarwell.xml"), std::string::npos);
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  ParseResult r = ParseArgs({"--bogus"}, args, out2, err2);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), r.err.Message() + "\n");
  EXPECT_EQ(err2.str().find('\n'), err2.str().size() - 1);  // one line
}

TEST(AbortLineTest, LocalDateAndTimeThenText) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(AbortLine(errs::ErrMissingConf, 1700000000),
            "2023/11/14 22:13:20 configuration file does not exist");
}

TEST(EnvironmentTest, OverridesLogDestinations) {
  unsetenv("PILLARWELL_LOG_FILES");
  EXPECT_EQ(LogCandidates(),
            (std::vector<std::string>{"/var/log/pillarwell.log", "~/logs/pillarwell.log"}));
  setenv("PILLARWELL_LOG_FILES", "/a.log::~/b.log", 1);
  EXPECT_EQ(LogCandidates(), (std::vector<std::string>{"/a.log", "~/b.log"}));
  setenv("PILLARWELL_LOG_FILES", "", 1);
  EXPECT_TRUE(LogCandidates().empty());
  unsetenv("PILLARWELL_LOG_FILES");

  logging::SystemPaths saved = logging::GetSystemPaths();
  setenv("PILLARWELL_JOURNAL_SOCKET", "/tmp/j.sock", 1);
  setenv("PILLARWELL_SYSLOG_SOCKET", "/tmp/log.sock", 1);
  ApplyEnvironmentOverrides();
  EXPECT_EQ(logging::GetSystemPaths().journal_socket, "/tmp/j.sock");
  EXPECT_EQ(logging::GetSystemPaths().syslog_sockets, std::vector<std::string>{"/tmp/log.sock"});
  unsetenv("PILLARWELL_JOURNAL_SOCKET");
  unsetenv("PILLARWELL_SYSLOG_SOCKET");
  logging::SetSystemPaths(saved);
}

TEST(ParseArgsCheckTest, CheckOptions) {
  struct Case {
    std::vector<std::string> argv;
    ParseStatus status;
    bool test, backends;
    std::string config;
  };
  const Case cases[] = {
      {{"-t", "-c", "/a.xml"}, kOk, true, false, "/a.xml"},
      {{"-dtc=/a.xml"}, kOk, true, false, "/a.xml"},
      {{"--test"}, kOk, true, false, kDef},
      {{"--check-backends", "-c", "/a.xml"}, kOk, false, true, "/a.xml"},
      {{"-t", "--check-backends"}, kOk, true, true, kDef},
      {{"--test=1"}, kFail, false, false, kDef},
      {{"--check-backends=yes"}, kFail, false, false, kDef},
      {{"-t=1"}, kFail, false, false, kDef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Args args;
    std::ostringstream out, err;
    ParseResult r = ParseArgs(c.argv, args, out, err);
    EXPECT_EQ(r.value, c.status) << err.str();
    if (c.status != kOk) continue;
    EXPECT_EQ(args.Test, c.test);
    EXPECT_EQ(args.CheckBackends, c.backends);
    EXPECT_EQ(args.Config, c.config);
  }
}

}  // namespace
}  // namespace pillarwell::cmd
