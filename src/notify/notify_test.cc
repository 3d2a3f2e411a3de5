#include "notify/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testkit/log_testing.h"
#include "testkit/notify_testing.h"

namespace rdz::notify {
namespace {

using namespace std::chrono_literals;
using testkit::FakeNotifySocket;

constexpr auto kLimit = 10s;  // a bound for a failing test

class NotifierTest : public ::testing::Test {
 protected:
  // The next message; "" when none came.
  std::string next() { return socket_.Receive(kLimit).value_or(""); }

  FakeNotifySocket socket_;
};

TEST_F(NotifierTest, ReadyStatusWatchdogAndStopping) {
  socket_.SetInProcess(30s);
  Notifier n;
  EXPECT_TRUE(n.Enabled());
  EXPECT_EQ(n.WatchdogTimeout(), 30s);

  n.Alive("before start-up is over");  // not sent
  n.Ready("0 series, no post yet");
  EXPECT_EQ(next(), "READY=1\nSTATUS=0 series, no post yet");
  // Unchanged status: the ping alone; a new one goes with it.
  n.Alive("0 series, no post yet");
  EXPECT_EQ(next(), "WATCHDOG=1");
  n.Alive("5 series,\nno post yet");
  EXPECT_EQ(next(), "WATCHDOG=1\nSTATUS=5 series, no post yet");
  n.Stopping();
  n.Alive("after the stop began");  // not sent
  n.Ready("ready again");
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(next(), "READY=1\nSTATUS=ready again");
}

// Datagrams arrive in order: a message that should not have been sent would
// come before the one that ends each case.
TEST_F(NotifierTest, SendsNothingItShouldNot) {
  socket_.SetInProcess();  // restores the environment at the end
  {
    // No NOTIFY_SOCKET: no service manager.
    unsetenv("NOTIFY_SOCKET");
    Notifier off;
    EXPECT_FALSE(off.Enabled());
    off.Ready("x");
    off.Alive("y");
    off.Stopping();
  }
  socket_.SetInProcess();
  Notifier n;
  EXPECT_EQ(n.WatchdogTimeout(), 0us);
  n.Ready("same");
  EXPECT_EQ(next(), "READY=1\nSTATUS=same");
  // Without a watchdog an unchanged status sends nothing.
  n.Alive("same");
  n.Alive("changed");
  EXPECT_EQ(next(), "STATUS=changed");
}

TEST_F(NotifierTest, WatchdogOfAnotherProcessIsNotOurs) {
  socket_.SetInProcess(30s);
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  Notifier other;
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  Notifier ours;
  unsetenv("WATCHDOG_PID");
  EXPECT_EQ(other.WatchdogTimeout(), 0us);
  EXPECT_EQ(ours.WatchdogTimeout(), 30s);
}

TEST(NotifierFailure, AnUnreachableSocketIsLoggedOnce) {
  FakeNotifySocket restores;  // the environment, at the end
  restores.SetInProcess();
  testkit::TempDir dir;
  setenv("NOTIFY_SOCKET", (dir / "nobody-listens").c_str(), 1);
  testkit::RecordingLogger logger;
  Notifier n(&logger);
  n.Ready("a");
  n.Alive("b");
  n.Stopping();
  EXPECT_EQ(logger.Count("notify: cannot report to the service manager: "), 1);
}

TEST(StatusLine, SeriesAndLastPost) {
  EXPECT_EQ(StatusLine(0, 0), "0 series, no post yet");
  EXPECT_EQ(StatusLine(1234, 1797395405), "1234 series, last post 2026-12-16 04:30:05 UTC");
}

}  // namespace
}  // namespace rdz::notify
