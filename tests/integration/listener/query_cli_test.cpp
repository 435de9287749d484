// pillarwell-query against a running UNIX socket listener: output streams and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "recording_logger.hpp"
#include "server/listener/socket.hpp"
#include "test_support.hpp"

namespace pillarwell::server::listener {
namespace {

// The status stays -1 unless the tool exited by itself, so a run killed by a signal matches no
// expected exit status.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file; one that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each test gets its own listener on a socket in a temporary directory. Once Listen runs on the
// loop thread, the fixture reaches the socket only through loop_.Call.
class QueryCli : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("q.sock");
    sock_ = std::make_shared<Socket>();
    sock_->Enable = true;
    sock_->Path = path_;
    sock_->AddLogger({std::make_shared<testing::RecordingLogger>()});
    handler_ = std::make_shared<testing::FakeHandler>(loop_.executor());
    sock_->SetCommandHandler(handler_);
    loop_.Call([this] { handler_->Release(); });
    done_ = loop_.Spawn([s = sock_] { return s->Listen(); });
    // The tool may connect only once the socket listens. The 1 ms wait paces the polling and also
    // notices a Listen that has already returned, which would otherwise leave this loop spinning
    // forever.
    while (!loop_.Call([this] { return sock_->IsListening(); })) {
      ASSERT_NE(done_.wait_for(std::chrono::milliseconds(1)), std::future_status::ready);
    }
  }
  void TearDown() override {
    // Stop has to come first: done_.get() blocks until Listen returns.
    EXPECT_FALSE(loop_.Call([this] { return sock_->Stop(); }));
    EXPECT_FALSE(done_.get());
  }

  // Runs the tool with `args` (already quoted for the shell).
  ToolRun Query(const std::string& args) {
    const std::string out = dir_.File("out"), err = dir_.File("err");
    const std::string cmd =
        std::string(PW_QUERY_BIN) + " " + args + " >" + out + " 2>" + err + " </dev/null";
    // system() gives a wait status, not the exit code: on Linux a tool exiting with 2 yields 512,
    // which WEXITSTATUS turns back into 2.
    const int rc = std::system(cmd.c_str());
    return ToolRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
  }

  // Members are destroyed in reverse order, so the directory outlasts the loop and the socket in
  // it.
  testing::TempDir dir_;
  std::string path_;
  testing::LoopThread loop_;
  std::shared_ptr<Socket> sock_;
  std::shared_ptr<testing::FakeHandler> handler_;
  std::future<errs::Error> done_;
};

TEST_F(QueryCli, AnswersAndExitStatuses) {
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      // First: the inventory answer waits for the first roster answer.
      {"inventory ptrn=web01 --record 'roster ptrn=web*'", 0,
       "{\"roster\":true}\n{\"inventory\":\"web01\"}\n", ""},
      {"rolelst", 0, "[\"secret-role-value\"]\n", ""},
      {"--pretty rolelst", 0, "[\n  \"secret-role-value\"\n]\n", ""},
      {"--no-checksum roster ptrn=x", 0, "{\"roster\":true}\n", ""},
      {"--sub roles role=a,b objecttype:x=02", 1, "",
       "error (cmd=roles role=a,b objecttype=\\x02 sub=\\x01): roles failed\n"},
      {"rolelst --record 'Roles'", 1, "[\"secret-role-value\"]\n",
       "error (cmd=Roles): an invalid command was specified\n"},
  };
  // The cases share one listener and run in table order, so an earlier case can affect a later
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Query("-s " + path_ + " " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Status 2 comes with an empty stdout, unlike status 1, where answers to other commands may still
// be printed.
TEST_F(QueryCli, FailuresExitWithTwo) {
  struct Case {
    std::string args;
    std::string err_part;
  } cases[] = {
      {"-s " + dir_.File("none.sock") + " rolelst", "connect to " + dir_.File("none.sock")},
      {"-s " + path_, "COMMAND is required"},
      {"-s " + path_ + " rolelst notapair", "pair 'notapair' is not NAME=VALUE"},
      {"-s " + path_ + " --timeout 0 rolelst", "--timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Query(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST_F(QueryCli, HexDumpsBothDirections) {
  ToolRun r = Query("-s " + path_ + " --hex --no-checksum rolelst");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("request (46 bytes):\n00000000  01 00 00 00 01 00 00 00 22 02"))
      << r.err;
  // The request dump starts with 01, so this text can only match a second dump.
  EXPECT_NE(r.err.find(" bytes):\n00000000  06 1b"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pillarwell::server::listener
