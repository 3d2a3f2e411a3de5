// Known traffic on the three listeners reaches the API exactly; the daemon
// stops cleanly and in time under sustained traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

TEST(Delivery, ExactTotalsThenShutdownUnderTraffic) {
  testkit::DaemonWorld w(Programs());
  auto d = w.StartAndWait(31);
  // Both UDP listeners were asked for port 0: the start line names the
  // ports they took, and the traffic below goes to those.
  auto line = testkit::FindStartLine(d->Output());
  ASSERT_TRUE(line) << d->Output();
  EXPECT_EQ(line->textAddr, "127.0.0.1:" + std::to_string(w.textPort()));
  EXPECT_EQ(line->binAddr, "127.0.0.1:" + std::to_string(w.binPort()));
  EXPECT_EQ(line->unixPath, w.unixSocket());
  EXPECT_NE(w.textPort(), 0);
  EXPECT_NE(w.binPort(), 0);
  EXPECT_NE(w.textPort(), w.binPort());

  // 20 counters per listener, each sent 30 times with the value 1.
  for (const std::string mode : {"text", "bin", "unix"}) {
    EXPECT_EQ(w.SendCounters(mode, "it." + mode + ".m", 20, 30), 600) << mode;
  }
  // Degraded modes are counted among the self-metrics: a bad line and a
  // datagram cut to the receive buffer, sent with the traffic so that their
  // counts go out with it.
  ASSERT_TRUE(w.SendText("it.bad 1 q"));
  std::string tooLong;  // lines of 16 bytes: the 4,064-byte buffer cuts between two
  while (tooLong.size() < 5000) tooLong += "cut.it.long 1 g\n";
  ASSERT_TRUE(w.SendText(tooLong));
  // The minute is flushed after it ends and sent at this host's second of
  // the next one: up to about two and a half minutes.
  auto got = w.WaitDelivered("it.", 60, 60 * 30, 240s);
  ASSERT_EQ(got.size(), 60u);
  for (const auto& [name, t] : got) {
    EXPECT_EQ(t.sum, 30) << name;
    EXPECT_GE(t.points, 1) << name;
  }
  for (const char* name : {"agents.nr_aggregator.ingest.bad_input", "agents.nr_aggregator.ingest.truncated"}) {
    auto counted = w.WaitDelivered(name, 1, 1, 120s);  // the traffic's post, or the next minute's
    ASSERT_EQ(counted.size(), 1u) << name;
    EXPECT_EQ(counted.begin()->second.sum, 1) << name;
  }

  // SIGTERM while traffic keeps coming: a clean exit within the bound.
  testkit::ChildProcess traffic(Programs().traffic, {"--mode", "text", "--addr",
                                                     "127.0.0.1:" + std::to_string(w.textPort()), "--series", "200",
                                                     "--rate", "50000", "--duration", "30s"});
  ASSERT_TRUE(d->WaitFor("checkin OK"));
  auto start = std::chrono::steady_clock::now();
  d->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(d->Wait()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6500ms);  // 300 ms pause + the 5.5 s bound + start-up slack
  EXPECT_NE(d->Output().find("ru-dedezorude version 0.1.0 exiting on terminated [event:sent] [extra:clean]"),
            std::string::npos)
      << d->Output();
  EXPECT_TRUE(std::filesystem::exists(w.stateFile()));
  traffic.Signal(SIGTERM);
}

}  // namespace
}  // namespace rdz::it
