// MultiLogger: identifiers, the adding operations' preconditions, fan-out and error
// collection.
#include "logging/multi_logger.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "logging/errors.hpp"
#include "logging/file_logger.hpp"
#include "logging/null_logger.hpp"
#include "logging/systemd_logger.hpp"
#include "multierr/multi_error.hpp"
#include "test_util.hpp"

namespace pillarwell::logging {
namespace {

using testing_util::DgramServer;
using testing_util::FieldMap;
using testing_util::Lines;
using testing_util::LoggingTest;
using testing_util::ReadFile;

using MultiLoggerTest = LoggingTest;

TEST_F(MultiLoggerTest, IdentifiersAreUniqueAndGeneratedWhenEmpty) {
  MultiLogger ml(false, "Pillarwell");
  ASSERT_FALSE(ml.AddNullLogger("x"));
  LoggerPtr first = ml.Loggers().at("x");
  EXPECT_EQ(ml.AddStdLogger("x", false, false, 0), ErrExistingLogger);
  EXPECT_EQ(ml.AddNullLogger("x"), ErrExistingLogger);
  EXPECT_EQ(ml.AddFileLogger("x", 0, Path("f.log")), ErrExistingLogger);
  EXPECT_EQ(ml.AddDefaultLogger("x", 67, std::vector<std::string>{}), ErrExistingLogger);
  EXPECT_EQ(ml.Loggers().at("x"), first);  // the existing one stays

  ASSERT_FALSE(ml.AddNullLogger(""));
  ASSERT_FALSE(ml.AddNullLogger(""));
  auto all = ml.Loggers();
  ASSERT_EQ(all.size(), 3u);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& [id, l] : all) {
    if (id != "x") {
      EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    }
  }

  EXPECT_EQ(ml.RemoveLogger("nope"), ErrNoEntry);
  EXPECT_FALSE(ml.RemoveLogger("x"));
  EXPECT_EQ(ml.RemoveLogger("x"), ErrNoEntry);
  EXPECT_EQ(ml.Loggers().size(), 2u);
}

TEST_F(MultiLoggerTest, AddingPreconditions) {
  MultiLogger ml(false, "P");
  EXPECT_EQ(ml.AddSysdLogger("j"), ErrNoSysD);
  EXPECT_EQ(ml.AddSyslogLogger("s"), ErrNoSyslog);
  std::ofstream(syslog_) << "a plain file";
  EXPECT_EQ(ml.AddSyslogLogger("s"), ErrInvalidDevLog);
  EXPECT_EQ(ErrInvalidDevLog.Message(),
            "a Syslog Logger was requested but /dev/log is not a valid logger handle");
  EXPECT_TRUE(ml.Loggers().empty());

  std::filesystem::remove(syslog_);
  DgramServer syslogd(syslog_);
  DgramServer journald(journal_);
  EXPECT_FALSE(ml.AddSyslogLogger("s"));
  EXPECT_FALSE(ml.AddSysdLogger("j"));
  auto all = ml.Loggers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["s"]->TypeName(), "*logging.SyslogLogger");
  EXPECT_EQ(all["j"]->TypeName(), "*logging.SystemDLogger");
}

TEST_F(MultiLoggerTest, AddFileLoggerCreatesDirectoryAndFile) {
  MultiLogger ml(true, "Pillarwell");
  ASSERT_FALSE(ml.AddFileLogger("f", 64, "~/logs/deep/app.log"));
  const std::string path = Path("logs/deep/app.log");
  auto* fl = dynamic_cast<FileLogger*>(ml.Loggers().at("f").get());
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->Path, path);
  EXPECT_EQ(ReadFile(path),
            "Pillarwell [DEBUG] logger initialized of type *logging.FileLogger with prefix "
            "Pillarwell \n");

  std::ofstream(Path("blocker")) << "x";
  auto err = ml.AddFileLogger("g", 0, Path("blocker/app.log"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stat " + Path("blocker/app.log") + ": not a directory");
  EXPECT_EQ(ml.Loggers().count("g"), 0u);
}

TEST_F(MultiLoggerTest, FanOutReachesEveryDestination) {
  MultiLogger ml(false, "Pillarwell");
  ASSERT_FALSE(ml.AddFileLogger("a", 64, Path("a.log")));
  ASSERT_FALSE(ml.AddFileLogger("b", 0, Path("b.log")));
  EXPECT_FALSE(ml.Info("main: Canonical config path: %v", "/etc/x.xml"));
  EXPECT_FALSE(ml.Debug("debug is off everywhere"));
  EXPECT_FALSE(ml.SetPrefix("Other"));
  EXPECT_EQ(ml.GetPrefix().value, "Other");
  EXPECT_FALSE(ml.DoDebug(true));
  EXPECT_TRUE(ml.GetDebug());
  EXPECT_FALSE(ml.Debug("now %v", "on"));
  EXPECT_FALSE(ml.ToLogger(logPrio{8 | 64})->Write("adapter"));
  EXPECT_EQ(ReadFile(Path("a.log")),
            "Pillarwell [INFO] main: Canonical config path: /etc/x.xml\n"
            "Other [DEBUG] now on\nOther [ERROR] adapter\nOther [INFO] adapter\n");
  EXPECT_EQ(ReadFile(Path("b.log")),
            "Pillarwell [INFO] main: Canonical config path: /etc/x.xml\n"
            "Other [DEBUG] now on\nOther [ERROR] adapter\nOther [INFO] adapter\n");
  EXPECT_FALSE(ml.Shutdown());
}

TEST_F(MultiLoggerTest, DestinationsGateDebugThemselves) {
  MultiLogger ml(false, "P");
  auto on = std::make_shared<FileLogger>(true, "", 0, Path("on.log"));
  ASSERT_FALSE(on->Setup());
  ASSERT_FALSE(ml.AddLogger("on", on));
  ASSERT_FALSE(ml.AddFileLogger("off", 0, Path("off.log")));
  EXPECT_FALSE(ml.Debug("d"));
  EXPECT_EQ(ReadFile(Path("on.log")), "[DEBUG] d\n");
  EXPECT_EQ(ReadFile(Path("off.log")), "");
}

TEST_F(MultiLoggerTest, TwoFailingDestinationsGiveFourErrors) {
  auto journald = std::make_unique<DgramServer>(journal_);
  MultiLogger ml(false, "P");
  ASSERT_FALSE(ml.AddSysdLogger("a"));
  ASSERT_FALSE(ml.AddSysdLogger("b"));
  ASSERT_FALSE(ml.AddNullLogger("c"));
  EXPECT_FALSE(ml.Crit("delivered"));
  EXPECT_EQ(FieldMap(*journald->Receive())["MESSAGE"], "delivered");
  journald.reset();

  auto err = ml.Crit("lost");
  ASSERT_TRUE(err);
  auto* m = errs::As<multierr::MultiError>(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count(), 4u);
  EXPECT_EQ(err.Message(),
            "error on Crit for logger a; follows (may be out of order):\n"
            "could not send to Journald\n"
            "error on Crit for logger b; follows (may be out of order):\n"
            "could not send to Journald");
  EXPECT_EQ(Lines(err.Message()).size(), 4u);
}

TEST_F(MultiLoggerTest, OperationNamesInCollectedErrors) {
  MultiLogger ml(false, "P");
  // A file destination that was never set up fails its Shutdown.
  ASSERT_FALSE(ml.AddLogger("f", std::make_shared<FileLogger>(false, "", 0, Path("x.log"))));
  auto err = ml.Shutdown();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error on Shutdown for logger f; follows (may be out of order):\ninvalid argument");
  ASSERT_FALSE(ml.RemoveLogger("f"));

  // A file destination whose file can no longer be created fails Setup.
  ASSERT_FALSE(ml.AddLogger("g", std::make_shared<FileLogger>(false, "", 0, Path("d/x.log"))));
  err = ml.Setup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error on Setup for logger g; follows (may be out of order):\nopen " +
                               Path("d/x.log") + ": no such file or directory");

  ASSERT_FALSE(ml.RemoveLogger("g"));
  EXPECT_FALSE(ml.Setup());  // nothing left to fail
}

TEST(FirstLoggerTest, TakesTheFirstPresentOrNull) {
  auto a = std::make_shared<NullLogger>();
  std::vector<LoggerPtr> list = {nullptr, a, nullptr};
  EXPECT_EQ(FirstLogger(list), a);
  auto fallback = FirstLogger(std::vector<LoggerPtr>{nullptr});
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->TypeName(), "*logging.NullLogger");
  EXPECT_TRUE(fallback->GetDebug());
  EXPECT_EQ(fallback->GetPrefix().value, "");
  EXPECT_FALSE(fallback->Emerg("dropped %v", 1));
  EXPECT_FALSE(fallback->ToLogger(logPrio{255})->Write("dropped"));
}

}  // namespace
}  // namespace pillarwell::logging
