// The systemd watchdog: when it is asked for (sd_watchdog_enabled(3)'s reading of the
// environment), and that its pings come from the loop turning, never from a wedged one.
#include "cmd/pillarwell/watchdog.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/null_logger.hpp"

namespace pillarwell::cmd {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

struct EnvCase {
  const char* usec;  // null: unset
  std::string pid;   // empty: unset
  std::optional<microseconds> want;
};

TEST(WatchdogTimeoutTest, ReadsTheEnvironmentAsSystemdDoes) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  const EnvCase cases[] = {
      {nullptr, "", std::nullopt},
      {"30000000", "", microseconds(30'000'000)},
      {"30000000", self, microseconds(30'000'000)},
      {"30000000", other, std::nullopt},
      {"30000000", "not-a-pid", std::nullopt},
      {"0", "", std::nullopt},
      {"", "", std::nullopt},
      {"12ms", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"99999999999999999999999", "", std::nullopt},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      unsetenv("WATCHDOG_PID");
    } else {
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(WatchdogTimeout(), c.want);
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(Watchdog::PeriodFor(30s), 15s);
}

// A notification socket standing in for systemd's.
class FakeNotifySocket {
 public:
  FakeNotifySocket() {
    char tmpl[] = "/tmp/pwwd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeNotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Every datagram that has arrived so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[256];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

base::ErrTask SleepFor(base::Clock::duration d) {
  co_await base::Sleep(d);
  co_return nullptr;
}

TEST(WatchdogTest, PingsOnlyWhileTheLoopTurns) {
  FakeNotifySocket notify;
  base::EventLoop loop;
  constexpr auto kPeriod = 5ms;
  Watchdog dog(loop.executor(), kPeriod, std::make_shared<logging::NullLogger>());
  dog.Start();

  // The first ping goes out as soon as the loop turns.
  ASSERT_FALSE(loop.RunTask(SleepFor(30ms)));
  auto first = notify.Drain();
  ASSERT_FALSE(first.empty());
  for (const auto& msg : first) EXPECT_EQ(msg, "WATCHDOG=1");

  // A task that holds the loop's thread for many periods: no ping while it runs.
  std::vector<std::string> while_wedged;
  loop.RunTask([&]() -> base::ErrTask {
    notify.Drain();
    std::this_thread::sleep_for(20 * kPeriod);
    while_wedged = notify.Drain();
    co_return nullptr;
  }());
  EXPECT_EQ(while_wedged, std::vector<std::string>{});

  // The loop turns again: so do the pings.
  ASSERT_FALSE(loop.RunTask(SleepFor(30ms)));
  EXPECT_FALSE(notify.Drain().empty());

  // Stopped: the task ends and sends no more, however long the loop turns.
  dog.Stop();
  ASSERT_FALSE(loop.RunTask(dog.Stopped()));
  notify.Drain();
  ASSERT_FALSE(loop.RunTask(SleepFor(30ms)));
  EXPECT_EQ(notify.Drain(), std::vector<std::string>{});
}

TEST(WatchdogTest, StoppedBeforeStartIsDone) {
  base::EventLoop loop;
  Watchdog dog(loop.executor(), 5ms, std::make_shared<logging::NullLogger>());
  dog.Stop();
  EXPECT_FALSE(loop.RunTask(dog.Stopped()));
}

}  // namespace
}  // namespace pillarwell::cmd
