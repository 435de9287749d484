// The listener set: set-up, the signal loop, start and stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "recording_logger.hpp"
#include "server/daemon/listener.hpp"
#include "socketmsg/response.hpp"
#include "test_support.hpp"

namespace pillarwell::server::daemon {
namespace {

using namespace std::chrono_literals;

struct Kinds {
  std::optional<bool> uds, http, grpc, tls;
};

// A listener set with the given kinds present (nullopt: absent) and enabled.
std::shared_ptr<Listener> MakeSet(Kinds k, const std::string& path,
                                  std::shared_ptr<testing::RecordingLogger> log) {
  auto l = std::make_shared<Listener>();
  if (k.uds) {
    l->Socket = std::make_shared<listener::Socket>();
    l->Socket->Enable = *k.uds;
    l->Socket->Path = path;
  }
  if (k.http) {
    l->HTTP = std::make_shared<listener::HTTP>();
    l->HTTP->Enable = *k.http;
  }
  if (k.grpc) {
    l->GRPC = std::make_shared<listener::GRPC>();
    l->GRPC->Enable = *k.grpc;
  }
  if (k.tls) {
    l->TlsSocket = std::make_shared<listener::TlsSocket>();
    l->TlsSocket->Enable = *k.tls;
  }
  l->SetLogger({nullptr, log});
  return l;
}

// Runs a listener set on a loop thread.
struct Running {
  explicit Running(Kinds k) : log(std::make_shared<testing::RecordingLogger>()) {
    set = MakeSet(k, dir.File("d.sock"), log);
    EXPECT_FALSE(set->Setup());
  }
  void Start() {
    done = loop.Spawn([s = set] { return s->Start(); });
    ASSERT_TRUE(log->WaitFor("server.daemon.Listener.Start: Signal traps initialized."));
  }
  bool Deliver(int sig) {
    return loop.Call([&] { return set->DeliverSignal(sig); });
  }
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingLogger> log;
  testing::LoopThread loop;
  std::shared_ptr<Listener> set;
  std::future<errs::Error> done;
};

TEST(ListenerSet, CountsEnabledListeners) {
  auto log = std::make_shared<testing::RecordingLogger>();
  struct Case {
    Kinds k;
    int want;
  } cases[] = {
      {{}, 0},
      {{std::nullopt, false, false, false}, 0},
      {{true, std::nullopt, std::nullopt, std::nullopt}, 1},
      {{true, true, true, true}, 4},
      {{false, true, std::nullopt, true}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeSet(c.k, "/x", log)->getNumServers(), c.want);
  EXPECT_TRUE(log->Has("server.daemon.Listener.SetLogger: Added log to Listener."));
}

TEST(ListenerSet, StartWithoutEnabledListenersFailsAtOnce) {
  Running r({true, false, std::nullopt, std::nullopt});
  r.set->Socket->Enable = false;
  auto f = r.loop.Spawn([s = r.set] { return s->Start(); });
  EXPECT_EQ(f.get(), errs::ErrNoDaemonServers);
  EXPECT_FALSE(r.log->Has("Signal traps initialized."));
  EXPECT_FALSE(r.Deliver(SIGTERM));
}

TEST(ListenerSet, SetupHandsTheLoggerToEnabledListenersOnly) {
  Running r({true, false, true, std::nullopt});
  EXPECT_TRUE(r.set->Socket->log == r.log);
  EXPECT_FALSE(r.set->HTTP->log);
  EXPECT_TRUE(r.set->GRPC->log == r.log);
  const std::vector<std::string> want = {
      "server.listenerTypes.Socket.AddLogger: Added log.",
      "server.daemon.Listener.Setup: HTTP disabled",
      "server.listenerTypes.GRPC.AddLogger: Added log.",
      "server.daemon.Listener.Setup: TLS socket disabled",
  };
  for (const auto& w : want) EXPECT_TRUE(r.log->Has(w)) << w;
  EXPECT_FALSE(r.log->Has("server.daemon.Listener.Setup: IPC/UDS socket disabled"));
  EXPECT_FALSE(r.set->Cleanup());
  EXPECT_TRUE(r.log->Has("server.daemon.Listener.Cleanup: HTTP disabled"));
  EXPECT_FALSE(r.log->Has("server.daemon.Listener.Cleanup: gRPC disabled"));
}

// gRPC is the inert kind beside the socket here: an enabled HTTP listener serves (it needs a
// port; the end-to-end tests run it).
TEST(ListenerSet, ServesUntilAStopSignalAndReloadsOnHangup) {
  Running r({true, std::nullopt, true, std::nullopt});
  r.Start();
  ASSERT_TRUE(r.log->WaitFor("Entering listening loop for socket"));
  auto answer =
      testing::Exchange(r.set->Socket->Path, testing::EncodeRequest({{{"cmd", "rolelst"}}}));
  socketmsg::Response resp;
  ASSERT_FALSE(resp.UnmarshalBinary(answer));
  EXPECT_EQ(testing::Primaries(resp), std::vector<std::string>{"error=no data handler configured"});

  ASSERT_TRUE(r.Deliver(SIGHUP));
  ASSERT_TRUE(r.log->WaitFor("Continuing to wait for next signal after reload."));
  EXPECT_TRUE(r.log->Has("server.daemon.Listener.Start: Received signal 'hangup' (hangup:1)"));
  EXPECT_TRUE(r.log->Has("server.daemon.Listener.Reload: Reloading listeners..."));
  EXPECT_TRUE(std::filesystem::exists(r.set->Socket->Path));

  ASSERT_TRUE(r.Deliver(SIGTERM));
  EXPECT_FALSE(r.done.get());
  EXPECT_FALSE(std::filesystem::exists(r.set->Socket->Path));
  const std::vector<std::string> want = {
      "server.daemon.Listener.Start: Received signal 'terminated' (terminated:15)",
      "server.daemon.Listener.Start: Signal 'terminated' registered as STOP; shutting down.",
      "server.Daemon.Listener.Stop: Listener server(s) is/are shutting down.",
      "server.daemon.Listener.Stop: Stopped IPC/UDS.",
      "server.daemon.Listener.Stop: Stopped gRPC.",
      "server.daemon.Listener.Start: Exiting signal trap loop.",
      "server.daemon.Listener.run: IPC/UDS socket closed.",
      "server.daemon.Listener.Start: Listening servers exited.",
      "server.daemon.Listener.Start: Listening servers stopped.",
  };
  auto texts = r.log->Texts();
  auto it = texts.begin();
  for (const auto& w : want) {
    it = std::find(it, texts.end(), w);
    EXPECT_NE(it, texts.end()) << "missing or out of order: " << w;
    if (it == texts.end()) break;
  }
  EXPECT_FALSE(r.Deliver(SIGTERM));  // no longer running
}

TEST(ListenerSet, HandsReloadSignalsOnlyToTheReloadHandler) {
  Running r({std::nullopt, std::nullopt, true, std::nullopt});
  std::vector<int> handed;
  r.set->SetReloadHandler([&handed](int sig) { handed.push_back(sig); });
  r.Start();
  ASSERT_TRUE(r.Deliver(SIGHUP));
  ASSERT_TRUE(r.log->WaitFor("Continuing to wait for next signal after reload."));
  ASSERT_TRUE(r.Deliver(SIGTERM));
  EXPECT_FALSE(r.done.get());
  EXPECT_EQ(handed, std::vector<int>{SIGHUP});
}

TEST(ListenerSet, AnHttpListenerWithoutAPortFailsTheSet) {
  Running r({std::nullopt, true, std::nullopt, std::nullopt});
  r.Start();
  EXPECT_EQ(r.done.get().Message(), "HTTP listener: no port configured");
  EXPECT_TRUE(r.log->Has(
      "server.daemon.Listener.run: Error when starting HTTP listener: HTTP listener: no port "
      "configured"));
}

TEST(ListenerSet, StopFromOutsideTheSignalLoopEndsStart) {
  Running r({true, std::nullopt, std::nullopt, std::nullopt});
  r.Start();
  ASSERT_TRUE(r.log->WaitFor("Entering listening loop for socket"));
  EXPECT_FALSE(r.loop.Call([&] { return r.set->Stop(); }));
  ASSERT_EQ(r.done.wait_for(30s), std::future_status::ready) << "Start still waits for a signal";
  EXPECT_FALSE(r.done.get());
  EXPECT_FALSE(std::filesystem::exists(r.set->Socket->Path));
  EXPECT_FALSE(r.log->Has("Exiting signal trap loop."));
}

TEST(ListenerSet, OperatingSystemSignalsAreTrapped) {
  Running r({std::nullopt, std::nullopt, true, std::nullopt});
  r.Start();
  ASSERT_TRUE(r.log->WaitFor("server.daemon.Listener.run: gRPC closed."));
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(r.log->WaitFor("Signal 'hangup' registered as RELOAD; reloading."));
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_FALSE(r.done.get());
  EXPECT_TRUE(r.log->Has("Signal 'interrupt' registered as STOP; shutting down."));
  // Still trapped after Start has returned: the process lives on.
  ASSERT_EQ(::raise(SIGQUIT), 0);
}

// A stop signal that arrives before the socket listens (here: one left pending in the trap
// between two runs, which a second Start receives at once) must still end Start, not leave
// a listener running that nobody will stop.
TEST(ListenerSet, StopArrivingBeforeTheSocketListensEndsStart) {
  Running r({true, std::nullopt, std::nullopt, std::nullopt});
  r.Start();
  ASSERT_TRUE(r.log->WaitFor("Entering listening loop for socket"));
  ASSERT_TRUE(r.Deliver(SIGTERM));
  ASSERT_FALSE(r.done.get());

  ASSERT_EQ(::raise(SIGTERM), 0);  // trapped, not running: stays pending
  r.done = r.loop.Spawn([s = r.set] { return s->Start(); });
  ASSERT_EQ(r.done.wait_for(30s), std::future_status::ready) << "a pending stop was missed";
  EXPECT_FALSE(r.done.get());
  EXPECT_TRUE(r.log->Has("Signal 'terminated' registered as STOP; shutting down."));
  EXPECT_FALSE(std::filesystem::exists(r.set->Socket->Path));
}

TEST(ListenerSet, ListenFailureStopsTheSetWithTheError) {
  Running r({true, std::nullopt, std::nullopt, true});
  r.set->Socket->Path = r.dir.File("missing/d.sock");
  r.done = r.loop.Spawn([s = r.set] { return s->Start(); });
  errs::Error err = r.done.get();
  ASSERT_TRUE(err);
  const std::string listen_err =
      "listen unix " + r.set->Socket->Path + ": bind: no such file or directory";
  EXPECT_EQ(err.Message(), listen_err);
  EXPECT_TRUE(
      r.log->Has("server.daemon.Listener.run: Error when starting IPC/UDS socket: " + listen_err));
  EXPECT_TRUE(
      r.log->Has("server.daemon.Listener.run: Received error(s) when starting "
                 "listeners:\n" +
                 listen_err));
  EXPECT_TRUE(r.log->Has("Signal 'terminated' registered as STOP; shutting down."));
  EXPECT_TRUE(r.log->Has("server.daemon.Listener.Stop: Stopped TLS."));
}

}  // namespace
}  // namespace pillarwell::server::daemon
