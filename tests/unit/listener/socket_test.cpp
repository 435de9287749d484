// The UNIX socket listener against real client connections.
#include "server/listener/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recording_logger.hpp"
#include "socketmsg/response.hpp"
#include "test_support.hpp"

namespace pillarwell::server::listener {
namespace {

using namespace std::chrono_literals;
using socketmsg::FieldValuePair;
using testing::Client;
using testing::Pairs;

// A Socket listening in a temporary directory, served by its own loop thread.
class TestServer {
 public:
  explicit TestServer(SocketOptions opts = {}, bool with_handler = false)
      : path(dir.File("s.sock")), log(std::make_shared<testing::RecordingLogger>()) {
    sock = std::make_shared<Socket>();
    sock->Enable = true;
    sock->Path = path;
    sock->AddLogger({log});
    sock->SetOptions(std::move(opts));
    if (with_handler) {
      handler = std::make_shared<testing::FakeHandler>(loop.executor());
      sock->SetCommandHandler(handler);
    }
  }
  ~TestServer() {
    if (done.valid()) (void)Stop();
  }

  // Starts Listen; returns its error when it ends before listening.
  errs::Error Start() {
    done = loop.Spawn([s = sock] { return s->Listen(); });
    while (!loop.Call([this] { return sock->IsListening(); })) {
      if (done.wait_for(1ms) == std::future_status::ready) return done.get();
    }
    return nullptr;
  }
  // Stops and returns Listen's result (or Stop's error).
  errs::Error Stop() {
    auto err = loop.Call([this] { return sock->Stop(); });
    auto listen_err = done.get();
    return err ? err : listen_err;
  }

  testing::TempDir dir;
  std::string path;
  std::shared_ptr<testing::RecordingLogger> log;
  testing::LoopThread loop;
  std::shared_ptr<Socket> sock;
  std::shared_ptr<testing::FakeHandler> handler;
  std::future<errs::Error> done;
};

socketmsg::Response Decode(const std::string& bytes) {
  socketmsg::Response r;
  EXPECT_FALSE(r.UnmarshalBinary(bytes));
  return r;
}

TEST(Socket, AnswersCommandRecordsInCompletionOrder) {
  TestServer srv({}, /*with_handler=*/true);
  ASSERT_FALSE(srv.Start());
  const Pairs inv = {{"cmd", "inventory"}, {"ptrn", "web01"}};
  const Pairs ros = {{"ptrn", "web*"}, {"cmd", "roster"}};
  const Pairs none = {{"ptrn", "ignored"}};
  auto r = Decode(testing::Exchange(srv.path, testing::EncodeRequest({inv, none, ros})));
  EXPECT_EQ(r.Status, socketmsg::kStatusACK);
  ASSERT_EQ(r.RecordGroups.size(), 1u);
  // The inventory command waits for the roster command, so it finishes last.
  EXPECT_EQ(testing::Primaries(r),
            (std::vector<std::string>{"data={\"roster\":true}", "data={\"inventory\":\"web01\"}"}));
  EXPECT_EQ(r.RecordGroups[0].Records[0].Pairs[0].OriginalFieldValues, ros);
  EXPECT_EQ(r.RecordGroups[0].Records[1].Pairs[0].OriginalFieldValues, inv);
}

TEST(Socket, RequestShapes) {
  TestServer srv({}, /*with_handler=*/true);
  ASSERT_FALSE(srv.Start());
  struct Case {
    std::string name;
    std::vector<Pairs> records;
    bool checksum;
    uint8_t status;
    std::vector<std::string> answers;
  } cases[] = {
      {"no command record", {{{"ptrn", "x"}}, {}}, true, socketmsg::kStatusACK, {}},
      {"two cmd pairs run the first command twice",
       {{{"cmd", "rolelst"}, {"cmd", "roster"}}},
       true,
       socketmsg::kStatusACK,
       {"data=[\"secret-role-value\"]", "data=[\"secret-role-value\"]"}},
      {"without checksum",
       {{{"cmd", "rolelst"}}},
       false,
       socketmsg::kStatusACK,
       {"data=[\"secret-role-value\"]"}},
      {"unknown command",
       {{{"cmd", "Inventory"}}},
       true,
       socketmsg::kStatusNAK,
       {"error=an invalid command was specified"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(testing::Exchange(srv.path, testing::EncodeRequest(c.records, c.checksum)));
    EXPECT_EQ(r.Status, c.status);
    ASSERT_EQ(r.RecordGroups.size(), 1u);
    EXPECT_EQ(testing::Primaries(r), c.answers);
  }
}

TEST(Socket, WithoutHandlerEveryCommandFails) {
  TestServer srv;
  ASSERT_FALSE(srv.Start());
  auto r = Decode(testing::Exchange(
      srv.path,
      testing::EncodeRequest({{{"cmd", "roles"}, {"role", "web"}}, {{"cmd", "rolelst"}}})));
  EXPECT_EQ(r.Status, socketmsg::kStatusNAK);
  EXPECT_EQ(testing::Primaries(r), (std::vector<std::string>{"error=no data handler configured",
                                                             "error=no data handler configured"}));
}

// Requests that fail before any command runs, sent as raw bytes.
TEST(Socket, BrokenRequestsGetAnErrorResponse) {
  SocketOptions opts;
  opts.max_body = 1000;
  TestServer srv(opts);
  ASSERT_FALSE(srv.Start());
  std::string corrupted = testing::EncodeRequest({{{"cmd", "rolelst"}}});
  corrupted[corrupted.size() - 5] ^= 0x01;
  std::string header_only = testing::EncodeRequest({{{"cmd", "rolelst"}}}).substr(0, 14);
  struct Case {
    std::string name;
    std::string bytes;
    bool shutdown_write;
    std::string error;
  } cases[] = {
      {"corrupted checksum", corrupted, false, "checksums do not match"},
      {"closed after the header", header_only, true, "checksums do not match"},
      {"closed after announcing groups", std::string("\x01\0\0\0\x05\0\0\0\0", 9), true, "EOF"},
      {"body above the limit", std::string("\x01\0\0\0\x01\0\0\x03\xe9", 9), false,
       "message exceeds the size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.path);
    ASSERT_TRUE(cl.Send(c.bytes));
    if (c.shutdown_write) cl.ShutdownWrite();
    auto r = Decode(cl.ReadAll());
    EXPECT_EQ(r.Status, socketmsg::kStatusNAK);
    ASSERT_EQ(r.RecordGroups.size(), 1u);
    ASSERT_EQ(r.RecordGroups[0].Records.size(), 1u);
    ASSERT_EQ(r.RecordGroups[0].Records[0].Pairs.size(), 1u);
    const auto& p = r.RecordGroups[0].Records[0].Pairs[0];
    EXPECT_EQ(p.Primary, FieldValuePair("error", c.error));
    EXPECT_TRUE(p.OriginalFieldValues.empty());
  }
  EXPECT_TRUE(srv.log->Has("announced a body of 1001 bytes, more than the limit of 1000 bytes"));
}

TEST(Socket, SlowClientsAreDroppedWithoutAnswer) {
  SocketOptions opts;
  opts.header_timeout = 50ms;
  opts.body_timeout = 50ms;
  TestServer srv(opts);
  ASSERT_FALSE(srv.Start());
  const std::string full = testing::EncodeRequest({{{"cmd", "rolelst"}}}, false);
  struct Case {
    std::string name;
    std::string sent;
    std::string logged;
  } cases[] = {
      {"silent", "", "Received error when reading into chunk #0 from "},
      {"half a header", full.substr(0, 3),
       "Received error when reading record group count into chunk 1 from "},
      {"short body", full.substr(0, full.size() - 4),
       "Received error when reading record groups into chunk 3 from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.path);
    ASSERT_TRUE(cl.Send(c.sent));
    EXPECT_EQ(cl.ReadAll(), "");
    EXPECT_TRUE(srv.log->WaitFor(c.logged));
  }
  EXPECT_TRUE(srv.log->Has(": read unix " + srv.path + ": i/o timeout"));
}

TEST(Socket, LogsTheExchangeWithoutValues) {
  TestServer srv({}, /*with_handler=*/true);
  std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  SocketOptions opts;
  opts.new_conn_id = [] {
    return errs::Result<socketmsg::Uuid>{
        socketmsg::Uuid::FromRandomBytes({15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}),
        errs::Error()};
  };
  srv.sock->SetOptions(opts);
  ASSERT_FALSE(srv.Start());
  const std::string req =
      testing::EncodeRequest({{{"cmd", "rolelst"}, {"ptrn", "secret-ptrn-value"}}});
  auto r = Decode(testing::Exchange(srv.path, req));
  ASSERT_EQ(r.Status, socketmsg::kStatusACK);
  const std::string p = "server.listenerTypes.Socket.handleConn: ";
  const std::string resp_size = std::to_string(r.Size());
  const std::vector<std::string> want = {
      p + "Reading 1 bytes in for checksum check from " + id + ".",
      p + "Checksum being sent. Reading 4 bytes for checksum from " + id + ".",
      p + "Reading 4 bytes for record groups count for " + id + ".",
      p + "Reading 4 bytes for record groups size for " + id + ".",
      p + "Reading " + std::to_string(req.size() - 14) +
          " bytes for record groups and end sequence for " + id + ".",
      p + "Connection " + id + ": receive completed; 6 chunk(s); occupied buffer size: " +
          std::to_string(req.size()) + " bytes",
      p + "Received " + std::to_string(req.size()) + " bytes for connection " + id + ".",
      p + "Successfully parsed request " + id,
      p + "Sending " + resp_size + " bytes response to connection " + id + ".",
      p + "Successfully sent data to connection " + id + ".",
      p + "Successfully received, parsed, and responded to a request for connection ID " + id + ".",
  };
  ASSERT_TRUE(srv.log->WaitFor(want.back()));
  std::vector<std::string> got;
  for (const auto& t : srv.log->Texts()) {
    if (t.starts_with(p) && !t.starts_with(p + "Handling") && !t.starts_with(p + "Built")) {
      got.push_back(t);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(srv.log->Has(p + "Handling connection " + id + " on '" + srv.path + "':\nlocal '" +
                           srv.path + "'; peer pid " + std::to_string(::getpid())));
  EXPECT_TRUE(srv.log->Has(p + "Built response for connection " + id + ":\nstatus 6 (ACK)"));
  for (const auto& t : srv.log->Texts()) {
    EXPECT_EQ(t.find("secret-"), std::string::npos) << t;
  }
}

TEST(Socket, ListenRefusesAStaleSocketFileAndStopFreesThePath) {
  TestServer srv;
  // A socket file left behind by a process that did not remove it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, srv.path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  errs::Error err = srv.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen unix " + srv.path + ": bind: address already in use");
  EXPECT_TRUE(
      srv.log->Has("server.listenerTypes.Socket.Listen: Received error on setting up "
                   "listening socket '" +
                   srv.path + "': " + err.Message()));
  EXPECT_TRUE(std::filesystem::exists(srv.path));  // not ours to remove

  std::filesystem::remove(srv.path);
  ASSERT_FALSE(srv.Start());
  ASSERT_FALSE(srv.Stop());
  EXPECT_FALSE(std::filesystem::exists(srv.path));
  EXPECT_TRUE(srv.log->Has("server.listenerTypes.Socket.Listen: Exiting listen loop for '" +
                           srv.path + "'."));
  // The path is free for the next listener.
  ASSERT_FALSE(srv.Start());
  EXPECT_EQ(testing::Primaries(Decode(
                testing::Exchange(srv.path, testing::EncodeRequest({{{"cmd", "rolelst"}}})))),
            std::vector<std::string>{"error=no data handler configured"});
  ASSERT_FALSE(srv.Stop());
  // A second Stop finds nothing to close.
  EXPECT_FALSE(srv.loop.Call([&] { return srv.sock->Stop(); }));
  EXPECT_TRUE(
      srv.log->Has("server.listenerTypes.Socket.Stop: Stop called on already-closed "
                   "socket listener '" +
                   srv.path + "'."));
}

TEST(Socket, DisabledListenerCreatesNoSocket) {
  for (std::optional<bool> enable : {std::optional<bool>(), std::optional<bool>(false)}) {
    TestServer srv;
    srv.sock->Enable = enable;
    auto f = srv.loop.Spawn([s = srv.sock] { return s->Listen(); });
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(std::filesystem::exists(srv.path));
  }
}

TEST(Socket, ConnectionIdFailureDropsTheConnection) {
  TestServer srv;
  SocketOptions opts;
  opts.new_conn_id = [] {
    return errs::Result<socketmsg::Uuid>{socketmsg::Uuid{}, errs::Error::New("no entropy")};
  };
  srv.sock->SetOptions(opts);
  ASSERT_FALSE(srv.Start());
  EXPECT_EQ(testing::Exchange(srv.path, testing::EncodeRequest({{{"cmd", "rolelst"}}})), "");
  EXPECT_TRUE(
      srv.log->WaitFor("Unable to create a connection ID; closing the connection: no "
                       "entropy"));
  EXPECT_EQ(srv.log->Lines().back().sev, logging::Severity::kCrit);
}

TEST(Socket, ClientGoneBeforeTheAnswerDoesNotHurtTheService) {
  TestServer srv({}, /*with_handler=*/true);
  ASSERT_FALSE(srv.Start());
  {
    Client cl(srv.path);
    ASSERT_TRUE(cl.Send(testing::EncodeRequest({{{"cmd", "roles"}}})));
    ASSERT_TRUE(srv.log->WaitFor("Successfully parsed request"));
  }
  // The hang-up is seen while the command runs: it is stopped, and nothing is sent.
  EXPECT_TRUE(srv.log->WaitFor("has hung up; its command(s) start no new step"));
  srv.loop.Call([&] { srv.handler->Release(); });
  EXPECT_TRUE(srv.log->WaitFor("ended after they were stopped (the client closed its connection)"));
  EXPECT_FALSE(srv.log->Has("Sending "));
  // Still serving.
  EXPECT_EQ(testing::Primaries(
                Decode(testing::Exchange(srv.path, testing::EncodeRequest({{{"cmd", "roles"}}})))),
            std::vector<std::string>{"error=roles failed"});
}

// The only error pair of an answer ("" when it is something else).
std::string OnlyError(const std::string& answer) {
  socketmsg::Response r;
  if (r.UnmarshalBinary(answer) || r.Status != socketmsg::kStatusNAK) return "";
  auto p = testing::Primaries(r);
  return p.size() == 1 && p[0].starts_with("error=") ? p[0].substr(6) : "";
}

TEST(Socket, StopWaitsForTheAnswersInFlightUpToTheDrainTimeout) {
  for (bool released : {true, false}) {
    SocketOptions opts;
    if (!released) opts.drain_timeout = std::chrono::milliseconds(1);
    TestServer srv(opts, /*with_handler=*/true);
    ASSERT_FALSE(srv.Start());
    Client cl(srv.path);
    ASSERT_TRUE(cl.Send(testing::EncodeRequest({{{"cmd", "roles"}}})));
    ASSERT_TRUE(srv.log->WaitFor("Successfully parsed request"));
    EXPECT_FALSE(srv.loop.Call([&] { return srv.sock->Stop(); }));
    EXPECT_FALSE(std::filesystem::exists(srv.path));
    if (released) {
      // Listen cannot end while the answer is computed: it ends once the answer went out.
      EXPECT_NE(srv.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      srv.loop.Call([&] { srv.handler->Release(); });
      EXPECT_EQ(OnlyError(cl.ReadAll()), "roles failed");
      EXPECT_FALSE(srv.done.get());
      EXPECT_FALSE(srv.log->Has("still in progress"));
    } else {
      // Past the drain deadline the command is stopped and its record answered so; the
      // listener then waits for the step in flight (the handler) before it ends.
      EXPECT_EQ(OnlyError(cl.ReadAll()), "service stopping");
      EXPECT_TRUE(
          srv.log->Has("server.listenerTypes.Socket.Listen: 1 connection(s) still in "
                       "progress on '" +
                       srv.path +
                       "' at the drain deadline; their unfinished commands are "
                       "answered \"service stopping\"."));
      EXPECT_NE(srv.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      srv.loop.Call([&] { srv.handler->Release(); });
      EXPECT_FALSE(srv.done.get());
      EXPECT_TRUE(srv.log->Has("ended after they were stopped (service stopping)"));
    }
  }
}

TEST(Socket, ACommandPastItsDeadlineIsAnsweredAndStopped) {
  SocketOptions opts;
  opts.command_timeout = std::chrono::milliseconds(50);
  TestServer srv(opts, /*with_handler=*/true);
  ASSERT_FALSE(srv.Start());
  Client cl(srv.path);
  ASSERT_TRUE(cl.Send(testing::EncodeRequest({{{"cmd", "roles"}}})));
  EXPECT_EQ(OnlyError(cl.ReadAll()),
            "the command did not finish within its deadline of 0.05 seconds");
  srv.loop.Call([&] { srv.handler->Release(); });
  EXPECT_TRUE(srv.log->WaitFor("ended after they were stopped (the command did not finish"));
}

TEST(Socket, ConnectionsPastTheCapOrTheUidShareAreRefused) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    size_t max_connections;
    size_t per_uid;
    std::string error;
    std::string logged;
  } cases[] = {
      {1, 5, "too many connections (limit 1)", "Refused 1 connection(s) on '"},
      {5, 1, "too many connections from uid " + uid + " (limit 1)",
       "Refused 1 connection(s) from uid " + uid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SocketOptions opts;
    opts.max_connections = c.max_connections;
    opts.max_connections_per_uid = c.per_uid;
    TestServer srv(opts, /*with_handler=*/true);
    ASSERT_FALSE(srv.Start());
    Client first(srv.path);  // holds the only slot while it sends nothing
    ASSERT_TRUE(srv.log->WaitFor("Handling connection"));
    // The next one is answered with the error at once and closed, without being read.
    Client second(srv.path);
    EXPECT_EQ(OnlyError(second.ReadAll()), c.error);
    EXPECT_TRUE(srv.log->Has("Refusing connections on '" + srv.path + "': " + c.error));
    // The first is served as usual; once it has ended there is room again.
    ASSERT_TRUE(first.Send(testing::EncodeRequest({{{"cmd", "roster"}}})));
    EXPECT_EQ(testing::Primaries(Decode(first.ReadAll())),
              std::vector<std::string>{"data={\"roster\":true}"});
    EXPECT_TRUE(srv.log->WaitFor(c.logged));
    EXPECT_EQ(testing::Primaries(Decode(
                  testing::Exchange(srv.path, testing::EncodeRequest({{{"cmd", "rolelst"}}})))),
              std::vector<std::string>{"data=[\"secret-role-value\"]"});
  }
}

// Requests past a bound get one error answer; none of their commands runs.
TEST(Socket, RequestsPastTheirBoundsAreRefusedBeforeAnyCommand) {
  const testing::Pairs cmd = {{"cmd", "rolelst"}};
  const testing::Pairs fat = {{"cmd", "rolelst"}, {"pad", std::string(600, 'p')}};
  struct Case {
    std::string name;
    uint64_t SocketOptions::*option;
    uint64_t value;
    std::vector<testing::Pairs> records;
    std::string error;
  } cases[] = {
      {"commands",
       &SocketOptions::max_commands,
       2,
       {cmd, cmd, cmd},
       "request exceeds the limit of 2 commands"},
      {"pairs",
       &SocketOptions::max_pairs,
       3,
       {cmd, cmd, {{"a", "1"}, {"b", "2"}}},
       "request exceeds the limit of 3 pairs"},
      {"echo",
       &SocketOptions::max_echo,
       1000,
       {fat, fat},
       "answers would echo more than 1000 bytes of the request"},
      {"body", &SocketOptions::max_body, 600, {fat}, "message exceeds the size limit"},
      // A user gets half: room for one idle connection and a few hundred bytes more.
      {"budget",
       &SocketOptions::memory_budget,
       42 << 10,
       {{{"cmd", "rolelst"}, {"pad", std::string(2000, 'p')}}},
       "the server's memory budget is exhausted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketOptions opts;
    opts.*c.option = c.value;
    TestServer srv(opts, /*with_handler=*/true);
    ASSERT_FALSE(srv.Start());
    EXPECT_EQ(OnlyError(testing::Exchange(srv.path, testing::EncodeRequest(c.records))), c.error);
    EXPECT_EQ(srv.handler->role_lists, 0);
    // Within the bounds the same listener answers.
    EXPECT_EQ(testing::Primaries(Decode(
                  testing::Exchange(srv.path, testing::EncodeRequest({{{"cmd", "rolelst"}}})))),
              std::vector<std::string>{"data=[\"secret-role-value\"]"});
  }
}

TEST(Socket, AnAnswerPastItsBoundIsAnErrorNotATruncation) {
  SocketOptions opts;
  opts.max_answer = 100;
  TestServer srv(opts, /*with_handler=*/true);
  ASSERT_FALSE(srv.Start());
  const testing::Pairs cmd = {{"cmd", "rolelst"}};
  socketmsg::Response two;
  two.RecordGroups.resize(1);
  for (int i = 0; i < 2; ++i) {
    socketmsg::ResponseRecord rec;
    rec.Pairs.emplace_back(FieldValuePair("data", "[\"secret-role-value\"]"), cmd);
    two.RecordGroups[0].Records.push_back(rec);
  }
  ASSERT_GT(two.Size(), 100u);
  EXPECT_EQ(OnlyError(testing::Exchange(srv.path, testing::EncodeRequest({cmd, cmd}))),
            "answer of " + std::to_string(two.Size()) + " bytes exceeds the limit of 100 bytes");
  EXPECT_EQ(srv.handler->role_lists, 2);
  EXPECT_EQ(testing::Primaries(Decode(testing::Exchange(srv.path, testing::EncodeRequest({cmd})))),
            std::vector<std::string>{"data=[\"secret-role-value\"]"});
}

// A client that reads a large answer slowly gets all of it: the write deadline is one of
// progress, not of the whole answer.
TEST(Socket, ASlowReaderGetsTheWholeAnswer) {
  SocketOptions opts;
  opts.write_timeout = 300ms;
  TestServer srv(opts, /*with_handler=*/true);
  ASSERT_FALSE(srv.Start());
  const testing::Pairs big = {{"cmd", "rolelst"}, {"pad", std::string(900 << 10, 'p')}};
  Client cl(srv.path);
  ASSERT_TRUE(cl.Send(testing::EncodeRequest({big})));
  ASSERT_TRUE(srv.log->WaitFor("Sending "));
  std::string answer;
  char buf[32 << 10];
  for (ssize_t n; (n = ::recv(cl.fd(), buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(20ms);  // 32 KiB per 20 ms: about 0.6 s for the answer
  }
  auto r = Decode(answer);
  EXPECT_EQ(testing::Primaries(r), std::vector<std::string>{"data=[\"secret-role-value\"]"});
  EXPECT_EQ(r.RecordGroups[0].Records[0].Pairs[0].OriginalFieldValues, big);
}

TEST(Socket, AcceptRetriesWhenOutOfDescriptors) {
  SocketOptions opts;
  opts.accept_retry = 20ms;
  TestServer srv(opts);
  ASSERT_FALSE(srv.Start());
  // A client socket made while descriptors are still available.
  int cfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cfd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(next);  // no descriptor can be made any more
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, srv.path.c_str(), sizeof(addr.sun_path) - 1);
  const int rc = ::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const bool retried = srv.log->WaitFor("(retrying): accept unix " + srv.path +
                                        ": too many open "
                                        "files");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(retried);
  const std::string req = testing::EncodeRequest({{{"cmd", "rolelst"}}});
  ASSERT_EQ(::send(cfd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(cfd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(cfd);
  EXPECT_EQ(testing::Primaries(Decode(answer)),
            std::vector<std::string>{"error=no data handler configured"});
}

}  // namespace
}  // namespace pillarwell::server::listener
