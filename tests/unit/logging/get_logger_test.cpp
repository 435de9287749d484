// The default-destination choice.
#include "logging/get_logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "logging/file_logger.hpp"
#include "logging/multi_logger.hpp"
#include "logging/std_logger.hpp"
#include "test_util.hpp"

namespace pillarwell::logging {
namespace {

using testing_util::DgramServer;
using testing_util::FieldMap;
using testing_util::LoggingTest;
using testing_util::ReadFile;
using testing_util::StdCapture;

using GetLoggerTest = LoggingTest;

// Both sockets are served and a usable file is offered, so every destination could be picked. The
// logger type, the init record journald receives and the absent w.log together show that the
// choice stops at the journal and doesn't even create the candidate file.
TEST_F(GetLoggerTest, JournalWinsOverEverything) {
  DgramServer journald(journal_);
  DgramServer syslogd(syslog_);
  auto [l, err] = GetLogger(true, "Pillarwell", 67, std::vector<std::string>{Path("w.log")});
  ASSERT_FALSE(err);
  EXPECT_EQ(l->TypeName(), "*logging.SystemDLogger");
  auto init = FieldMap(*journald.Receive());
  EXPECT_EQ(init["MESSAGE"],
            "logger initialized of type *logging.SystemDLogger with prefix Pillarwell");
  EXPECT_EQ(init["SYSLOG_IDENTIFIER"], "Pillarwell");
  EXPECT_FALSE(std::filesystem::exists(Path("w.log")));
}

// Something left at the journal path with no server behind it must not select the journal; the
// choice moves on to the live syslog socket.
TEST_F(GetLoggerTest, StaleJournalSocketIsNotAvailable) {
  { DgramServer gone(journal_); }
  std::ofstream(journal_) << "";  // a file where the socket was
  DgramServer syslogd(syslog_);
  auto [l, err] = GetLogger(false, "P", 0, std::vector<std::string>{});
  ASSERT_FALSE(err);
  EXPECT_EQ(l->TypeName(), "*logging.SyslogLogger");
  EXPECT_FALSE(l->Shutdown());
}

TEST_F(GetLoggerTest, SyslogAsARegularFileIsSkipped) {
  std::ofstream(syslog_) << "not a socket";
  // Debug is false in this call, so no init message is written and only the chosen path and flags
  // are checked.
  auto [l, err] = GetLogger(false, "P", 67, std::vector<std::string>{Path("first.log")});
  ASSERT_FALSE(err);
  auto* fl = dynamic_cast<FileLogger*>(l.get());
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->Path, Path("first.log"));
  EXPECT_EQ(fl->LogFlags, 67);
}

TEST_F(GetLoggerTest, CandidateDirectoryIsCreated) {
  // The expected path below holds only if "~" resolves to the directory behind Path(). The test
  // never makes "logs", so GetLogger has to create it.
  auto [l, err] =
      GetLogger(false, "Pillarwell", 67, std::vector<std::string>{"~/logs/pillarwell.log"});
  ASSERT_FALSE(err);
  auto* fl = dynamic_cast<FileLogger*>(l.get());
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->Path, Path("logs/pillarwell.log"));
  struct stat st;
  ASSERT_EQ(stat(fl->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // created empty; debug is off
  // The mask drops the file type bits. A file created with 0666 under a umask of 022 would show
  // 0644 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GetLoggerTest, UnusableCandidatesAreSkipped) {
  std::ofstream(Path("blocker")) << "x";
  std::filesystem::create_directory(Path("isdir.log"));
  // The first three candidates fail in different ways: a home directory for an unknown user, a
  // parent path running through a regular file, and a directory where the log file should be. The
  // fourth is reached only if none of these ends the search.
  auto [l, err] =
      GetLogger(true, "P", 0,
                std::vector<std::string>{"~nosuchuser-pw/x.log", Path("blocker/sub/x.log"),
                                         Path("isdir.log"), Path("ok/third.log")});
  ASSERT_FALSE(err);
  auto* fl = dynamic_cast<FileLogger*>(l.get());
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->Path, Path("ok/third.log"));
  EXPECT_EQ(ReadFile(fl->Path),
            "P [DEBUG] logger initialized of type *logging.FileLogger with prefix P \n");
}

TEST_F(GetLoggerTest, NoWritableCandidateGivesSilentStandardStreams) {
  std::ofstream(Path("blocker")) << "x";
  for (const auto& list :
       {std::vector<std::string>{}, std::vector<std::string>{Path("blocker/x.log")}}) {
    // Capture starts before GetLogger because debug is on: an init message leaking to the streams
    // would be caught as well as the Crit text.
    StdCapture cap(dir_);
    auto [l, err] = GetLogger(true, "P", 67, list);
    ASSERT_FALSE(err);
    EXPECT_EQ(l->TypeName(), "*logging.StdLogger");
    EXPECT_FALSE(l->Crit("nowhere"));
    cap.Restore();
    EXPECT_EQ(cap.Out(), "");
    EXPECT_EQ(cap.Err(), "");
  }
}

TEST_F(GetLoggerTest, PrefixChoices) {
  struct Case {
    std::string given, want;
  };
  // An empty prefix is a real choice, distinct from kKeepDefaultPrefix, which yields
  // kDefaultPrefix.
  const Case cases[] = {
      {kKeepDefaultPrefix, std::string(kDefaultPrefix)},
      {"", ""},
      {"Custom", "Custom"},
  };
  DgramServer journald(journal_);  // the journal keeps the prefix exactly as set
  for (const auto& c : cases) {
    // No file list is passed; the live journal keeps the choice from reaching any file.
    auto [l, err] = GetLogger(false, c.given, 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(l->GetPrefix().value, c.want);
  }
}

TEST_F(GetLoggerTest, DefaultCandidates) {
  EXPECT_EQ(DefaultLogFiles(),
            (std::vector<std::string>{"/var/log/pillarwell.log", "~/.local/log/pillarwell.log"}));
}

TEST_F(GetLoggerTest, AddDefaultLoggerUsesTheMultiLoggersSettings) {
  MultiLogger ml(true, "Pillarwell");
  // Debug mode and prefix aren't arguments here; the [DEBUG] line and "Pillarwell" in the file
  // show they come from ml.
  ASSERT_FALSE(ml.AddDefaultLogger("default", 64, std::vector<std::string>{Path("m.log")}));
  EXPECT_FALSE(ml.Info("main: Canonical config path: %v", "/x"));
  EXPECT_EQ(ReadFile(Path("m.log")),
            "Pillarwell [DEBUG] logger initialized of type *logging.FileLogger with prefix "
            "Pillarwell \nPillarwell [INFO] main: Canonical config path: /x\n");

  // A failing choice adds nothing.
  std::ofstream(Path("journal-like")) << "";
  DgramServer syslogd_gone(syslog_);
  syslogd_gone.Stop();
  mkfifo(syslog_.c_str(), 0600);  // exists, not a regular file, but nobody listens
  // A regular file at the syslog path is skipped, but this one counts as syslog, so the failed
  // connection is returned as an error. Were it skipped, the empty list would end in a silent
  // StdLogger and no error.
  auto err = ml.AddDefaultLogger("second", 0, std::vector<std::string>{});
  ASSERT_TRUE(err);
  EXPECT_EQ(ml.Loggers().count("second"), 0u);
}

}  // namespace
}  // namespace pillarwell::logging
