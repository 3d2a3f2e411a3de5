// The local spool, whole process, without an S3 archive: units the API
// cannot take are kept on disk across an outage and a stop, and arrive once
// the API takes posts again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

// The API refuses every post. A backlog of one unit makes the outage push
// units out of it after one minute (what a long outage does to the default
// backlog); they are spooled. A stop while the API is still down spools
// what is left. The daemon started again after the API is back sends every
// spooled unit: every point arrives, once, and nothing was discarded.
TEST(Spool, AnOutageAndAStopDuringItLoseNothing) {
  testkit::DaemonWorld w(Programs(), {"--fail-share", "1", "--fail-status", "503"});
  const std::vector<std::string> flags = {"--spool-dir", w.spoolDir(), "--backlog", "1", "--backlog-extra", "0"};
  auto first = w.StartAndWait(45, flags);
  ASSERT_TRUE(first->WaitFor("starting on")) << first->Output();

  EXPECT_EQ(w.SendCounters("text", "it.spool.a.", 10, 2), 20);
  ASSERT_TRUE(first->WaitFor("will retry", 150s)) << first->Output();
  EXPECT_EQ(w.SendCounters("bin", "it.spool.b.", 10, 2), 20);
  ASSERT_TRUE(first->WaitFor("spooled sample: backlog full", 150s)) << first->Output();
  EXPECT_EQ(w.SendCounters("unix", "it.spool.c.", 10, 2), 20);
  first->Signal(SIGTERM);
  ASSERT_EQ(ExitStatus(first->Wait()), 0) << first->Output();
  EXPECT_NE(first->Output().find("spooled sample: stopping"), std::string::npos) << first->Output();
  EXPECT_EQ(first->Output().find("discarding"), std::string::npos) << first->Output();
  EXPECT_TRUE(testkit::DeliveredSeries(w.recordFile(), "it.spool.").empty());
  const size_t spooled = testkit::SpoolUnits(w.spoolDir());
  EXPECT_GE(spooled, 2u);

  ASSERT_TRUE(w.SetApiFaults(R"({"fail_share":0})"));
  auto second = w.StartAndWait(45, flags);
  ASSERT_TRUE(second->WaitFor("starting on")) << second->Output();
  auto done = [&](const std::string&) {
    return testkit::SpoolUnits(w.spoolDir()) == 0 && testkit::DeliveredSeries(w.recordFile(), "it.spool.").size() == 30;
  };
  ASSERT_TRUE(second->WaitUntil(done, 60s * (spooled + 1))) << second->Output();
  for (const auto& [name, total] : testkit::DeliveredSeries(w.recordFile(), "it.spool.")) {
    EXPECT_EQ(total.sum, 2) << name;
  }
  for (const auto& [name, perSecond] : testkit::DeliveredSeconds(w.recordFile(), "it.spool.")) {
    for (const auto& [at, times] : perSecond) EXPECT_EQ(times, 1) << name << " second " << at;
  }
  second->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(second->Wait()), 0);
  const std::string out = second->Output();
  // Every file sent: the first run's, and any the second run spooled itself
  // (with a backlog of one unit, a minute flushed while it drains the spool
  // may not fit).
  auto count = [&](const char* pattern) {
    const std::regex re(pattern);
    return static_cast<size_t>(std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator()));
  };
  EXPECT_EQ(count("from the spool to the API"), spooled + count("spooled sample:")) << out;
}

}  // namespace
}  // namespace rdz::it
