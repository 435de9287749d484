// The journal and syslog destinations, against datagram sockets in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "logging/journal.hpp"
#include "logging/severity.hpp"
#include "logging/syslog_logger.hpp"
#include "logging/systemd_logger.hpp"
#include "multierr/multi_error.hpp"
#include "test_util.hpp"

namespace pillarwell::logging {
namespace {

using testing_util::DecodeJournal;
using testing_util::DgramServer;
using testing_util::FieldMap;
using testing_util::LoggingTest;

using SevFn = std::function<errs::Error(Logger&, std::string_view)>;
struct SevCase {
  SevFn fn;
  int journal_priority;
  const char* syslog_level;
};
const SevCase kSevCases[] = {
    {[](Logger& l, std::string_view m) { return l.Emerg(m); }, 0, "EMERG"},
    {[](Logger& l, std::string_view m) { return l.Alert(m); }, 1, "ALERT"},
    {[](Logger& l, std::string_view m) { return l.Crit(m); }, 2, "CRIT"},
    {[](Logger& l, std::string_view m) { return l.Err(m); }, 3, "ERR"},
    {[](Logger& l, std::string_view m) { return l.Warning(m); }, 4, "WARNING"},
    {[](Logger& l, std::string_view m) { return l.Notice(m); }, 5, "NOTICE"},
    {[](Logger& l, std::string_view m) { return l.Info(m); }, 6, "INFO"},
    {[](Logger& l, std::string_view m) { return l.Debug(m); }, 7, "DEBUG"},
};

using JournalTest = LoggingTest;

TEST_F(JournalTest, EntryFieldsAndPriorities) {
  DgramServer journald(journal_);
  SystemDLogger l(true, "Pillarwell");
  for (const auto& c : kSevCases) {
    ASSERT_FALSE(c.fn(l, "hello"));
    auto got = journald.Receive();
    ASSERT_TRUE(got);
    auto fields = DecodeJournal(*got);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"MESSAGE", "hello"},
        {"PRIORITY", std::to_string(c.journal_priority)},
        {"DOCUMENTATION", std::string(kJournalDocumentation)},
        {"SYSLOG_FACILITY", "1"},
        {"SYSLOG_IDENTIFIER", "Pillarwell"},
    };
    EXPECT_EQ(fields, want) << c.journal_priority;
  }
}

TEST_F(JournalTest, FormattingDebugGateAndPrefix) {
  DgramServer journald(journal_);
  SystemDLogger l(false, "Pillarwell");
  EXPECT_FALSE(l.Debug("not sent"));
  EXPECT_FALSE(l.Info("100%d"));
  EXPECT_EQ(FieldMap(*journald.Receive())["MESSAGE"], "100%d");
  EXPECT_FALSE(l.Info("%v of %d", "two", 3));
  EXPECT_EQ(FieldMap(*journald.Receive())["MESSAGE"], "two of 3");
  EXPECT_FALSE(l.SetPrefix("other  "));
  EXPECT_EQ(l.GetPrefix().value, "other  ");  // stored as given: no normalisation
  l.Notice("x");
  EXPECT_EQ(FieldMap(*journald.Receive())["SYSLOG_IDENTIFIER"], "other  ");
  EXPECT_TRUE(journald.Empty());
}

TEST_F(JournalTest, MultiLineValuesUseTheBinaryForm) {
  DgramServer journald(journal_);
  SystemDLogger l(true, "P");
  l.Debug("main: Version:\n%v", "v1.0.0\n\n====\n");
  auto raw = *journald.Receive();
  EXPECT_EQ(raw.substr(0, 8), "MESSAGE\n");
  EXPECT_EQ(FieldMap(raw)["MESSAGE"], "main: Version:\nv1.0.0\n\n====\n");
  EXPECT_EQ(FieldMap(raw)["PRIORITY"], "7");
}

TEST_F(JournalTest, OversizedEntriesArePassedAsAMemoryFile) {
  DgramServer journald(journal_);
  SystemDLogger l(false, "P");
  std::string big(600 * 1024, 'x');
  ASSERT_FALSE(l.Info(big));
  auto got = journald.Receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(journald.passed_fd());
  EXPECT_EQ(FieldMap(*got)["MESSAGE"], big);
}

TEST_F(JournalTest, SendFailureIsReported) {
  SystemDLogger l(false, "P");
  auto err = l.Err("lost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not send to Journald");
  EXPECT_FALSE(JournalAvailable());
  DgramServer journald(journal_);
  EXPECT_TRUE(JournalAvailable());
  EXPECT_FALSE(l.Err("delivered"));
}

TEST_F(JournalTest, ToLoggerCollectsEveryFailure) {
  SystemDLogger l(false, "P");
  auto err = l.ToLogger(logPrio{1 | 2 | 4})->Write("x");
  ASSERT_TRUE(err);
  auto* m = errs::As<multierr::MultiError>(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count(), 3u);
  EXPECT_EQ(err.Message(),
            "could not send to Journald\ncould not send to Journald\ncould not send to Journald");
}

using SyslogTest = LoggingTest;

TEST_F(SyslogTest, TraditionalLocalFormatPerSeverity) {
  DgramServer syslogd(syslog_);
  SyslogLogger l(true, "Pillarwell");
  ASSERT_FALSE(l.Setup());
  for (const auto& c : kSevCases) {
    ASSERT_FALSE(c.fn(l, "msg 100%d"));
    auto got = syslogd.Receive();
    ASSERT_TRUE(got);
    const std::regex re("<" + std::to_string(8 + c.journal_priority) +
                        R"(>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} Pillarwell\[)" +
                        std::to_string(getpid()) + R"(\]: msg 100%d\n)");
    EXPECT_TRUE(std::regex_match(*got, re)) << *got;
  }
  EXPECT_FALSE(l.Shutdown());
}

TEST_F(SyslogTest, DebugGateAndNewTag) {
  DgramServer syslogd(syslog_);
  SyslogLogger l(false, "old");
  ASSERT_FALSE(l.Setup());
  EXPECT_FALSE(l.Debug("hidden"));
  EXPECT_TRUE(syslogd.Empty());
  EXPECT_FALSE(l.SetPrefix("new"));
  EXPECT_EQ(l.GetPrefix().value, "new");
  l.Info("a %v", true);
  auto got = syslogd.Receive();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(" new["), std::string::npos) << *got;
  EXPECT_NE(got->find("]: a true\n"), std::string::npos) << *got;
}

TEST_F(SyslogTest, SetupCollectsConnectionErrors) {
  SyslogLogger l(false, "P");
  auto err = l.Setup();
  ASSERT_TRUE(err);
  auto* m = errs::As<multierr::MultiError>(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count(), 8u);
  EXPECT_EQ(m->Errors()[0].Message(), "Unix syslog delivery error");
  EXPECT_FALSE(l.Shutdown());  // nothing open: nothing to close
}

TEST_F(SyslogTest, WriteFailureNamesTheLevel) {
  auto server = std::make_unique<DgramServer>(syslog_);
  SyslogLogger l(false, "P");
  ASSERT_FALSE(l.Setup());
  server.reset();  // syslogd goes away; the reconnect fails too
  for (const auto& c : kSevCases) {
    if (c.journal_priority == 7) continue;  // debug is off
    auto err = c.fn(l, "lost line");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("could not write lost line to syslog USER:") +
                                 c.syslog_level + " facility/level");
  }
  // syslogd comes back: the next write reconnects.
  DgramServer again(syslog_);
  EXPECT_FALSE(l.Crit("back"));
  auto got = again.Receive();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("]: back\n"), std::string::npos);
}

}  // namespace
}  // namespace pillarwell::logging
