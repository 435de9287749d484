// The real pillarwell binary at start-up: options, exit statuses, which stream gets what,
// and the lines of the chosen log destination. Every run gets a temporary HOME, and the
// journal, syslog and log-file locations point into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../unit/logging/test_util.hpp"

namespace pillarwell {
namespace {

namespace fs = std::filesystem;
using logging::testing_util::DgramServer;
using logging::testing_util::FieldMap;
using logging::testing_util::Lines;
using logging::testing_util::ReadFile;

// Result of one finished run: the exit status and the full text of both standard streams.
struct RunResult {
  // Exec stores a value of 0 or more here, so -1 means that no run filled the record.
  int status = -1;
  std::string out, err;
};

// Matches exactly 20 characters, for example "2001/02/03 04:05:06 " with its trailing space: 10
// for the date, 8 for the time and 2 spaces. ExpectAbort cuts its lines at that width, so the two
// must change together.
const char* const kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Gives each test its own home directory and environment. A test prepares files under home_ or
// edits env_, calls Exec, and then reads the streams from the result and the log from log_file_.
class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PW_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "PW_BINARY_DIR is not set";
    binary_ = std::string(bin) + "/bin/pillarwell";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/pwst-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // This map is the whole environment of the child, since Exec hands it to execve; nothing set
    // for the test runner leaks in. Tests may change entries until they call Exec.
    env_ = {
        {"HOME", home_},
        {"PATH", "/usr/bin:/bin"},
        {"TZ", "UTC"},
        {"PILLARWELL_JOURNAL_SOCKET", home_ + "/journal.sock"},
        {"PILLARWELL_SYSLOG_SOCKET", home_ + "/devlog"},
        // The first candidate cannot be used (a file blocks its directory), so the second,
        // the usual per-user one, is chosen.
        {"PILLARWELL_LOG_FILES", home_ + "/blocker/pillarwell.log:~/logs/pillarwell.log"},
    };
    // A regular file takes the name that the first log candidate needs as a directory, so opening
    // a log below it fails even for root.
    std::ofstream(home_ + "/blocker") << "x";
    log_file_ = home_ + "/logs/pillarwell.log";
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs the binary to its end and collects what it wrote. Output goes to files and not pipes, so
  // a long text cannot fill a pipe and block the child while the parent sits in waitpid.
  RunResult Exec(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::string out_path = home_ + "/.stdout", err_path = home_ + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
      // The output paths are absolute and are opened before the chdir below, so cwd has no effect
      // on where the streams land. O_TRUNC drops the text of an earlier run in the same test.
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      // The strings are all built before any pointer to them is taken. Growing the vector moves
      // its strings, and a short string keeps its characters inside the object, so earlier
      // pointers would dangle.
      std::vector<std::string> env_strings;
      for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
      std::vector<char*> envp, argv;
      for (auto& s : env_strings) envp.push_back(s.data());
      envp.push_back(nullptr);
      argv.push_back(binary_.data());
      // execve wants pointers to non-const characters and args is const, so the pointers refer to
      // a copy that lives until the call.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(binary_.c_str(), argv.data(), envp.data());
      // Reached only if execve fails. _exit ends the child without running the test program's exit
      // handlers or flushing its inherited buffers a second time; 127 is also what a shell reports
      // for a command it cannot find.
      _exit(127);
    }
    RunResult r;
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal is mapped the way shells do it: SIGABRT, signal 6, gives 134. A crash
    // therefore cannot be mistaken for the exit status 2 that the abort tests expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    return r;
  }

  // Checks the abort lines on standard error: the time-stamped error text, then its report.
  static void ExpectAbort(const RunResult& r, const std::string& text) {
    EXPECT_EQ(r.status, 2);
    auto lines = Lines(r.err);
    const std::regex stamp(kStamp);
    bool found = false;
    // The bound is written as i + 1 < size because the size is unsigned: size - 1 would wrap
    // around for empty output. The pair may stand anywhere in the output, but its two lines must
    // be adjacent.
    for (size_t i = 0; i + 1 < lines.size() && !found; ++i) {
      // The length is compared first, so the substr(20) further on cannot throw on a line shorter
      // than the stamp. For the text "abc" the line must have 23 characters.
      found = lines[i].size() == 20 + text.size() &&
              std::regex_match(lines[i].substr(0, 20), stamp) && lines[i].substr(20) == text &&
              lines[i + 1] == "panic: " + text;
    }
    EXPECT_TRUE(found) << "no abort lines for \"" << text << "\" in:\n" << r.err;
  }

  std::string binary_, home_, log_file_;
  std::map<std::string, std::string> env_;
};

TEST_F(StartupTest, VersionTexts) {
  RunResult v = Exec({"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  auto lines = Lines(v.out);
  // Fatal on failure, because lines[0] is read next and serves as the reference text for the later
  // runs.
  ASSERT_EQ(lines.size(), 1u) << v.out;
  const std::string short_text = lines[0];
  EXPECT_FALSE(short_text.empty());

  RunResult d = Exec({"--detail"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(d.out.starts_with(short_text + "\n\n====\nSource Control: ")) << d.out;
  // The time must be given in UTC and the text must end in an empty line; the host name may be
  // empty.
  EXPECT_TRUE(std::regex_search(
      d.out,
      std::regex(
          R"(\nBuild Time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000 UTC\nBuild Host: [^\n]*\n\n$)")))
      << d.out;

  // Both: only the short text. The configuration is not looked at.
  for (const auto& args : {std::vector<std::string>{"-v", "-V"},
                           {"-vV"},
                           {"--detail", "--version", "-c", "/nonexistent/p.xml"}}) {
    // The last set of arguments also names a configuration that does not exist, and the status
    // must still be 0.
    RunResult both = Exec(args);
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.out, short_text + "\n");
  }
  EXPECT_FALSE(fs::exists(log_file_));  // no logger before the version options are done
}

TEST_F(StartupTest, HelpGoesToStandardOutput) {
  for (const char* opt : {"-h", "--help"}) {
    RunResult r = Exec({opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Looks for fragments one by one, so the column layout and the order of the options may change
    // without breaking the test.
    for (const char* want : {"-v,--version", "Print the version and exit.", "-V,--detail",
                             "-c,--config", "/etc/salt/pillarwell.xml",
                             "Specify the path to Pillarwell configuration file.", "-d,--debug"}) {
      EXPECT_NE(r.out.find(want), std::string::npos) << want;
    }
  }
}

TEST_F(StartupTest, ParseErrorsAbort) {
  struct Case {
    std::vector<std::string> args;
    std::string mention;
  };
  // In order: an unknown long option, an unknown short one, an option without its required value,
  // and a value given to an option that takes none.
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"-c"}, "config"},
      {{"--version=1"}, "--version"},
  };
  for (const auto& c : cases) {
    RunResult r = Exec(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    auto lines = Lines(r.err);
    // The three lines are the parser's message, the same message with a time stamp, and the
    // "panic: " line. That is why lines[0] can be passed to ExpectAbort as the expected text.
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_NE(lines[0].find(c.mention), std::string::npos) << r.err;  // the parser's line
    ExpectAbort(r, lines[0]);
  }
  // Checked after the loop, so it covers all four runs: a parse error comes before any log file is
  // made.
  EXPECT_FALSE(fs::exists(log_file_));
}

TEST_F(StartupTest, MissingConfigurationIsLoggedAndAborts) {
  // No shell is involved, so the program receives the tilde as it stands and has to expand it
  // itself.
  RunResult r = Exec({"-c", "~/absent.xml"});
  ExpectAbort(r, "configuration file does not exist");
  EXPECT_EQ(r.out, "");
  auto lines = Lines(ReadFile(log_file_));
  // Without -d the failure is the sole entry; the debug lines about the path must not appear.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          std::string(kStamp) +
          R"(Pillarwell \[CRITICAL\] Error when checking config path: configuration file does not exist)")))
      << lines[0];
}

TEST_F(StartupTest, CanonicalisationFailureIsLoggedAndAborts) {
  // A tilde followed by a name asks for that user's home directory. The lookup fails before there
  // is a path whose existence could be checked, hence a different message from the one for a
  // missing file.
  RunResult r = Exec({"-c", "~no-such-user-pw/p.xml"});
  ExpectAbort(r, "user: unknown user no-such-user-pw");
  EXPECT_NE(ReadFile(log_file_).find(
                "Pillarwell [CRITICAL] Error when canonizing config path: user: unknown user "
                "no-such-user-pw\n"),
            std::string::npos);
}

TEST_F(StartupTest, ExistingConfigurationReachesTheServiceRun) {
  // The service run reads the file; text that no parser accepts ends it.
  std::ofstream(home_ + "/x.toml") << "= = not a configuration\n";
  // The two trailing positional arguments must neither cause a parse error nor change the path
  // that is used.
  RunResult r = Exec({"-c", "~/x.toml", "ignored", "positional"});
  const std::string parse_error = "unable to determine the parser format for the configuration";
  ExpectAbort(r, parse_error);
  auto lines = Lines(ReadFile(log_file_));
  // One line for the resolved path and one for the parse failure, in that order.
  ASSERT_EQ(lines.size(), 2u) << ReadFile(log_file_);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(std::string(kStamp) +
                 "Pillarwell \\[INFO\\] main: Canonical config path: " + home_ + "/x.toml")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          std::string(kStamp) +
          "Pillarwell \\[CRITICAL\\] main: Error when parsing " + home_ + "/x.toml: " +
          parse_error)))
      << lines[1];
}

TEST_F(StartupTest, ConfigPathForms) {
  fs::create_directory(home_ + "/etc");
  std::ofstream(home_ + "/etc/p.xml") << "";
  // The value may be separate, attached, or joined with "=", after either the short or the long
  // name; "-dc" bundles a flag with an option that takes a value.
  const std::vector<std::vector<std::string>> forms = {{"-c", "etc/p.xml"},
                                                       {"-cetc/p.xml"},
                                                       {"-c=etc/p.xml"},
                                                       {"--config=etc/p.xml"},
                                                       {"--config", "./etc/../etc/p.xml"},
                                                       {"-dc", "etc/p.xml"},
                                                       {"-d", "--", "-c", "etc/p.xml"}};
  for (const auto& args : forms) {
    // Leaves only the coming run's lines to search. On the first pass there is no file yet, and
    // fs::remove then just returns false.
    fs::remove(log_file_);
    RunResult r = Exec(args, home_);  // relative paths resolve against the working directory
    EXPECT_EQ(r.status, 2);
    std::string log = ReadFile(log_file_);
    // Matches the last form alone, as the bundled one starts with "-dc". In this form "-c" and the
    // path are positional arguments.
    if (args[0] == "-d") {
      // Options end at "--": the default configuration path is used.
      EXPECT_NE(log.find("main: Canonizing config: /etc/salt/pillarwell.xml\n"), std::string::npos)
          << log;
      EXPECT_EQ(log.find("/etc/p.xml"), std::string::npos) << log;
      continue;
    }
    // The logged path is absolute and normalised: "./etc/../etc/p.xml" must come out as the home
    // directory plus "/etc/p.xml".
    EXPECT_NE(log.find("main: Canonical config path: " + home_ + "/etc/p.xml\n"), std::string::npos)
        << args[0] << "\n"
        << log;
  }
}

TEST_F(StartupTest, DebugAddsLinesAndSourceLocations) {
  std::ofstream(home_ + "/x.toml") << "";
  RunResult plain = Exec({"-c", "~/x.toml"});
  EXPECT_EQ(plain.status, 2);
  std::string log = ReadFile(log_file_);
  EXPECT_EQ(log.find("[DEBUG]"), std::string::npos) << log;
  EXPECT_EQ(log.find(".cpp:"), std::string::npos) << log;

  // The second run would otherwise be judged together with the lines of the first.
  fs::remove(log_file_);
  RunResult debug = Exec({"-d", "-c", "~/x.toml"});
  EXPECT_EQ(debug.status, 2);
  log = ReadFile(log_file_);
  const std::string loc = R"(/\S+\.cpp:\d+: )";
  // The leading newline requires at least one log line before this one, and the trailing one shows
  // that the message goes on over several lines.
  EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\n") + kStamp + loc +
                                                R"(Pillarwell \[DEBUG\] main: Version:\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(std::string(kStamp) + loc +
                      R"(Pillarwell \[DEBUG\] main: Canonizing config: ~/x\.toml\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(std::string(kStamp) + loc +
                 "Pillarwell \\[INFO\\] main: Canonical config path: " + home_ + "/x\\.toml\n")))
      << log;
  // The detailed version text is part of the Version line.
  EXPECT_NE(log.find("\n====\nSource Control: "), std::string::npos);
}

TEST_F(StartupTest, JournalIsPreferredWhenItListens) {
  // The server has to exist before Exec, because the program looks for a listener while it starts.
  DgramServer journald(env_["PILLARWELL_JOURNAL_SOCKET"]);
  RunResult r = Exec({"-c", "/nonexistent/p.xml"});
  ExpectAbort(r, "configuration file does not exist");
  // The program has already exited by now; its datagram waits in the queue of the server's socket.
  auto entry = journald.Receive();
  ASSERT_TRUE(entry);
  auto fields = FieldMap(*entry);
  EXPECT_EQ(fields["MESSAGE"],
            "Error when checking config path: configuration file does not exist");
  // The level travels as a syslog priority, where 2 is critical, so MESSAGE carries neither a time
  // stamp nor a level tag.
  EXPECT_EQ(fields["PRIORITY"], "2");
  EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "Pillarwell");
  EXPECT_FALSE(fs::exists(log_file_));
}

TEST_F(StartupTest, UnusableDefaultDestinationAborts) {
  // The syslog socket exists and is not a regular file, but nobody listens: the destination
  // cannot be set up, and there is no logger to tell.
  ASSERT_EQ(mkfifo(env_["PILLARWELL_SYSLOG_SOCKET"].c_str(), 0600), 0);
  RunResult r = Exec({"-c", "/nonexistent/p.xml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(std::string("^") + kStamp + "Unix syslog delivery error\n")))
      << r.err;
  EXPECT_FALSE(fs::exists(log_file_));
}

TEST_F(StartupTest, NoUsableLogFileMeansNoLogAndStillAborts) {
  // Replaces the list from SetUp with a single candidate below the blocking file, so there is no
  // second path to fall back on.
  env_["PILLARWELL_LOG_FILES"] = home_ + "/blocker/a.log";
  RunResult r = Exec({"-c", "/nonexistent/p.xml"});
  ExpectAbort(r, "configuration file does not exist");
  // Standard streams with neither stream enabled: nothing but the abort lines.
  EXPECT_EQ(Lines(r.err).size(), 2u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace pillarwell
