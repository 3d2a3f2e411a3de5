// The daemon under a service manager (Type=notify): readiness once its
// listeners answer, watchdog pings while it works, and the stop, seen on a
// stand-in for the manager's notification socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "programs.h"
#include "testkit/notify_testing.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ChildProcess;
using testkit::ExitStatus;
using testkit::HasLine;

// Whether a stream connection to the Unix socket at `path` is accepted.
bool unixAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

TEST(ServiceManager, ReadyThenWatchdogPingsThenStopping) {
  testkit::DaemonWorld w(Programs());
  testkit::FakeNotifySocket manager;
  testkit::ChildOptions options;
  options.env = manager.Env(4s);
  ChildProcess d(Programs().daemon, w.Args(31), options);

  // Ready comes after the listeners are bound and logged, and they answer.
  auto ready = manager.WaitForLine("READY=1", 60s);
  ASSERT_TRUE(ready.has_value()) << d.Output();
  EXPECT_EQ(ready->size(), 1u) << "a message before READY=1: " << ready->front();
  EXPECT_TRUE(HasLine(ready->back(), "STATUS=0 series, no post yet")) << ready->back();
  EXPECT_TRUE(unixAnswers(w.unixSocket()));
  ASSERT_TRUE(d.WaitFor("starting on [127.0.0.1:")) << d.Output();

  // Pings about once a second (the accumulate task's ticks), with the
  // status line as the series held change.
  bool sawSeries = false;
  for (int i = 0; i < 4; ++i) {
    auto pings = manager.WaitForLine("WATCHDOG=1", 5s);
    ASSERT_TRUE(pings.has_value()) << "ping " << i << "\n" << d.Output();
    for (const auto& m : *pings) {
      sawSeries =
          sawSeries || (m.find("STATUS=") != std::string::npos && m.find(" series, no post yet") != std::string::npos &&
                        m.find("STATUS=0 series") == std::string::npos);
    }
  }
  EXPECT_TRUE(sawSeries) << "the self-metrics' series never showed in the status";

  d.Signal(SIGTERM);
  auto stopping = manager.WaitForLine("STOPPING=1", 10s);
  ASSERT_TRUE(stopping.has_value()) << d.Output();
  EXPECT_EQ(ExitStatus(d.Wait()), 0) << d.Output();
}

}  // namespace
}  // namespace rdz::it
