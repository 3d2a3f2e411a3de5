// A restart within one minute loses no point and counts none twice: the
// state file carries the minute across.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

TEST(Restart, WithinTheSameMinute) {
  // Both runs must fall in one minute: start early in a minute (this test is
  // about wall-clock minutes, so it waits for one).
  const auto intoMinute = std::chrono::system_clock::now().time_since_epoch() % 60s;
  if (intoMinute > 25s) testkit::SleepUntilSecondOfMinute(1s);

  testkit::DaemonWorld w(Programs());
  auto first = w.StartAndWait(41);
  ASSERT_TRUE(first->WaitFor("starting on")) << first->Output();
  EXPECT_EQ(w.SendCounters("text", "it.restart.m", 10, 5), 50);
  ASSERT_TRUE(first->WaitFor("checkin OK"));
  first->Signal(SIGTERM);
  ASSERT_EQ(ExitStatus(first->Wait()), 0) << first->Output();

  auto second = w.StartAndWait(41);
  ASSERT_TRUE(second->WaitFor("starting on")) << second->Output();
  EXPECT_EQ(w.SendCounters("unix", "it.restart.m", 10, 5), 50);

  auto got = w.WaitDelivered("it.restart.m", 10, 100, 240s);
  ASSERT_EQ(got.size(), 10u);
  for (const auto& [name, t] : got) EXPECT_EQ(t.sum, 10) << name;
  second->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(second->Wait()), 0);
  // Nothing arrived twice after the exact totals either.
  for (const auto& [name, t] : testkit::DeliveredSeries(w.recordFile(), "it.restart.m")) EXPECT_EQ(t.sum, 10) << name;
}

}  // namespace
}  // namespace rdz::it
