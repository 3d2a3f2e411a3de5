// A stop just before the minute that ended is snapshotted, and a restart
// right after: nothing of either minute is lost or counted twice.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;
using testkit::SleepUntilSecondOfMinute;

// A stop at :04, before the minute that ended is snapshotted at :05, and a
// restart 2 s later: the restarted daemon flushes the ended minute and goes
// on with the current one, whose first seconds came before the stop.
// Traffic on all three listeners; exact totals for both minutes.
TEST(Restart, JustBeforeTheMinutesSnapshot) {
  SleepUntilSecondOfMinute(40s);
  testkit::DaemonWorld w(Programs());
  auto first = w.StartAndWait(43);
  ASSERT_TRUE(first->WaitFor("starting on")) << first->Output();
  EXPECT_EQ(w.SendCounters("text", "it.ended.m", 10, 3), 30);  // the minute that ends

  SleepUntilSecondOfMinute(1s);
  EXPECT_EQ(w.SendCounters("bin", "it.current.m", 10, 3), 30);  // the next one's first seconds
  SleepUntilSecondOfMinute(4s);
  first->Signal(SIGTERM);
  ASSERT_EQ(ExitStatus(first->Wait()), 0) << first->Output();

  SleepUntilSecondOfMinute(6s);
  auto second = w.StartAndWait(43);
  ASSERT_TRUE(second->WaitFor("starting on")) << second->Output();
  EXPECT_EQ(w.SendCounters("unix", "it.current.m", 10, 2), 20);

  auto ended = w.WaitDelivered("it.ended.m", 10, 3, 180s);
  auto current = w.WaitDelivered("it.current.m", 10, 5, 180s);
  ASSERT_EQ(ended.size(), 10u) << second->Output();
  ASSERT_EQ(current.size(), 10u) << second->Output();
  for (const auto& [name, t] : ended) EXPECT_EQ(t.sum, 3) << name;
  for (const auto& [name, t] : current) EXPECT_EQ(t.sum, 5) << name << "\n" << second->Output();
  second->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(second->Wait()), 0);
  EXPECT_EQ(second->Output().find("is stale"), std::string::npos);
}

}  // namespace
}  // namespace rdz::it
