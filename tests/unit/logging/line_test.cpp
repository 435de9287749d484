// File and standard-stream destinations: line layout, tags, debug gating, formatting,
// lifecycle, ToLogger and concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <regex>
#include <thread>

#include "logging/errors.hpp"
#include "logging/file_logger.hpp"
#include "logging/std_logger.hpp"
#include "multierr/multi_error.hpp"
#include "test_util.hpp"

namespace pillarwell::logging {
namespace {

using testing_util::Lines;
using testing_util::LoggingTest;
using testing_util::ReadFile;
using testing_util::StdCapture;

class LineTest : public LoggingTest {
 protected:
  std::shared_ptr<FileLogger> SetUpFile(int flags, std::string prefix = "Pillarwell",
                                        bool debug = false) {
    auto l = std::make_shared<FileLogger>(debug, std::move(prefix), flags, Path("app.log"));
    EXPECT_FALSE(l->Setup());
    return l;
  }
  std::string Log() const { return ReadFile(Path("app.log")); }
};

struct LayoutCase {
  const char* name;
  int flags;
  const char* prefix;
  const char* pattern;  // of the whole line without its newline
};

TEST_F(LineTest, LayoutFollowsTheFlags) {
  const LayoutCase cases[] = {
      {"no_header", 0, "Pillarwell", R"(Pillarwell \[INFO\] hello 7)"},
      {"prefix_first", 3, "Pillarwell",
       R"(Pillarwell \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] hello 7)"},
      {"flags_67", 67, "Pillarwell",
       R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Pillarwell \[INFO\] hello 7)"},
      {"date_only", 1 | 64, "P", R"(\d{4}/\d{2}/\d{2} P \[INFO\] hello 7)"},
      {"microseconds_imply_time", 4 | 64, "P", R"(\d{2}:\d{2}:\d{2}\.\d{6} P \[INFO\] hello 7)"},
      {"long_file", 8 | 64, "P",
       R"(/\S*tests/unit/logging/line_test\.cpp:\d+: P \[INFO\] hello 7)"},
      {"short_file_wins", 8 | 16 | 64, "P", R"(line_test\.cpp:\d+: P \[INFO\] hello 7)"},
      {"flags_75", 75, "Pillarwell",
       R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} /\S*line_test\.cpp:\d+: Pillarwell \[INFO\] hello 7)"},
      {"trailing_blanks_normalised", 0, "Pw   \t ", R"(Pw \[INFO\] hello 7)"},
      {"empty_prefix", 0, "", R"(\[INFO\] hello 7)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Path("app.log"));
    auto l = SetUpFile(c.flags, c.prefix);
    EXPECT_FALSE(l->Info("hello %v", 7));
    ASSERT_FALSE(l->Shutdown());
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << c.name << ": " << lines[0];
  }
}

TEST_F(LineTest, SourceLocationIsTheCaller) {
  auto l = SetUpFile(16);
  const int line = __LINE__ + 1;
  l->Warning("here");
  EXPECT_EQ(Log(), "Pillarwell line_test.cpp:" + std::to_string(line) + ": [WARNING] here\n");
}

TEST_F(LineTest, LocalTimeOrUtc) {
  // A zone fourteen hours east of UTC tells local time and UTC apart.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Etc/GMT-14", 1);
  tzset();
  for (int flags : {3, 3 | 32}) {
    std::filesystem::remove(Path("app.log"));
    auto l = SetUpFile(flags, "");
    time_t before = time(nullptr);
    l->Info("t");
    time_t after = time(nullptr);
    l->Shutdown();
    std::string text = Log();
    struct tm tm {};
    ASSERT_NE(strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr) << text;
    time_t as_utc = timegm(&tm);
    time_t offset = (flags & 32) ? 0 : 14 * 3600;
    EXPECT_GE(as_utc, before + offset) << text;
    EXPECT_LE(as_utc, after + offset) << text;
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LineTest, EachSeverityHasItsTag) {
  auto l = SetUpFile(0, "", /*debug=*/true);
  l->Emerg("m");
  l->Alert("m");
  l->Crit("m");
  l->Err("m");
  l->Warning("m");
  l->Notice("m");
  l->Info("m");
  l->Debug("m");
  EXPECT_EQ(Log(),
            "[EMERGENCY] m\n[ALERT] m\n[CRITICAL] m\n[ERROR] m\n[WARNING] m\n[NOTICE] m\n"
            "[INFO] m\n[DEBUG] m\n");
}

TEST_F(LineTest, DebugIsGatedByTheDestinationsFlag) {
  auto l = SetUpFile(0, "");
  EXPECT_FALSE(l->Debug("hidden %v", 1));
  EXPECT_FALSE(l->GetDebug());
  EXPECT_FALSE(l->DoDebug(true));
  EXPECT_TRUE(l->GetDebug());
  EXPECT_FALSE(l->Debug("shown %v", 2));
  EXPECT_EQ(Log(), "[DEBUG] shown 2\n");
}

TEST_F(LineTest, MessagesFormatOnlyWithValues) {
  auto l = SetUpFile(0, "");
  l->Info("100%d done");
  l->Info("100%d done", 5);
  l->Info("ends with newline\n");
  l->Info("err: %v", errs::Error::New("boom"));
  EXPECT_EQ(Log(),
            "[INFO] 100%d done\n[INFO] 1005 done\n[INFO] ends with newline\n"
            "[INFO] err: boom\n");
}

TEST_F(LineTest, SetPrefixBeforeAndAfterSetup) {
  auto l = std::make_shared<FileLogger>(false, "old", 0, Path("app.log"));
  EXPECT_FALSE(l->SetPrefix("before  "));
  EXPECT_EQ(l->GetPrefix().value, "before ");
  ASSERT_FALSE(l->Setup());
  l->Info("a");
  EXPECT_FALSE(l->SetPrefix("after"));
  EXPECT_EQ(l->GetPrefix().value, "after ");
  l->Info("b");
  EXPECT_EQ(Log(), "before [INFO] a\nafter [INFO] b\n");
}

TEST_F(LineTest, FileLifecycle) {
  auto never = std::make_shared<FileLogger>(false, "", 0, Path("never.log"));
  EXPECT_EQ(never->Shutdown(), ErrInvalidArgument);
  EXPECT_FALSE(never->Info("dropped before set-up"));  // nowhere to write, no crash

  auto l = SetUpFile(0, "");
  struct stat st;
  ASSERT_EQ(stat(Path("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  l->Info("one");
  EXPECT_FALSE(l->Shutdown());
  EXPECT_FALSE(l->Shutdown());  // closing again is fine
  EXPECT_FALSE(l->Info("after shutdown"));
  EXPECT_EQ(Log(), "[INFO] one\n");

  // Set up again: appends.
  ASSERT_FALSE(l->Setup());
  l->Info("two");
  EXPECT_EQ(Log(), "[INFO] one\n[INFO] two\n");

  auto bad = std::make_shared<FileLogger>(false, "x", 0, dir_);  // a directory
  auto err = bad->Setup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir_ + ": is a directory");
  EXPECT_EQ(bad->GetPrefix().value, "x ");
  EXPECT_EQ(bad->GetLineWriter(), nullptr);
}

TEST_F(LineTest, StandardStreams) {
  struct Case {
    bool out, err;
    std::string want_out, want_err;
  };
  const Case cases[] = {
      {true, true, "P [ERROR] x\n", "P [ERROR] x\n"},
      {true, false, "P [ERROR] x\n", ""},
      {false, true, "", "P [ERROR] x\n"},
      {false, false, "", ""},
  };
  for (const auto& c : cases) {
    StdLogger l(false, "P", 0, c.out, c.err);
    EXPECT_FALSE(l.Setup());
    StdCapture cap(dir_);
    EXPECT_FALSE(l.Err("x"));
    cap.Restore();
    EXPECT_EQ(cap.Out(), c.want_out) << c.out << c.err;
    EXPECT_EQ(cap.Err(), c.want_err) << c.out << c.err;
    EXPECT_FALSE(l.Shutdown());
  }
}

TEST_F(LineTest, ToLoggerForwardsOneMessagePerBit) {
  auto l = SetUpFile(0, "", /*debug=*/false);
  auto w = l->ToLogger(logPrio{8 | 64});
  EXPECT_FALSE(w->Write("from a library %d"));
  auto none = l->ToLogger(logPrio{0});
  EXPECT_FALSE(none->Write("nothing"));
  auto dbg = l->ToLogger(logPrio{128 | 1});
  EXPECT_FALSE(dbg->Write("gated"));  // debug is off: only the emergency copy
  EXPECT_EQ(Log(), "[ERROR] from a library %d\n[INFO] from a library %d\n[EMERGENCY] gated\n");
}

TEST_F(LineTest, ToLoggerKeepsItsBackendAlive) {
  std::shared_ptr<LineLogger> w;
  {
    auto l = SetUpFile(0, "");
    w = l->ToLogger(logPrio{64});
  }
  EXPECT_FALSE(w->Write("still here"));
  EXPECT_EQ(Log(), "[INFO] still here\n");
}

TEST_F(LineTest, ConcurrentWritersNeverInterleave) {
  auto l = SetUpFile(67, "Pillarwell");
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        l->Info("thread %d line %d %v", t, i, std::string(100, 'a' + t));
        if (i == kLines / 2 && t == 0) l->SetPrefix("Renamed");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex re(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (Pillarwell|Renamed) \[INFO\] thread (\d) line \d+ ([a-d])\3{99})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, re)) << line;
}

}  // namespace
}  // namespace pillarwell::logging
