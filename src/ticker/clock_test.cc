/*
 * Checks that sleepers on the fake clock wake at their instant or on cancel, and that the real
 * clock does not return early. Threads do the sleeping, and each result is read only after its
 * thread is joined.
 */
#include "ticker/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace rdz::ticker {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepersWakeAtTheirInstantOrOnCancel) {
  FakeClock clock(TimePoint(1000s));
  Signal cancel(0);
  bool early = true, late = true, canceled = true;
  std::thread a([&] { early = clock.SleepUntil(TimePoint(1001s)); });
  std::thread b([&] { late = clock.SleepUntil(TimePoint(1005s)); });
  std::thread c([&] { canceled = clock.SleepUntil(TimePoint(1005s), &cancel); });
  // Time may move only once all three threads are on the list; otherwise NextWake and the counts
  // below would depend on scheduling.
  clock.AwaitSleepers(3);
  EXPECT_EQ(clock.NextWake(), TimePoint(1001s));

  clock.Advance(1s);
  a.join();
  EXPECT_TRUE(early);
  // At 1001 s only the first sleeper is due; the two waiting for 1005 s remain.
  EXPECT_EQ(clock.Sleepers(), 2u);

  cancel.Close();
  c.join();
  EXPECT_FALSE(canceled);
  EXPECT_EQ(clock.Sleepers(), 1u);

  clock.Set(TimePoint(900s));  // never backwards
  EXPECT_EQ(clock.Now(), TimePoint(1001s));
  clock.Set(TimePoint(1005s));
  b.join();
  EXPECT_TRUE(late);
  // An instant already past, or a signal already closed, does not wait.
  EXPECT_TRUE(clock.SleepUntil(TimePoint(1000s)));
  EXPECT_FALSE(clock.SleepUntil(TimePoint(2000s), &cancel));
}

TEST(RealClockTest, SleepsToAbsoluteInstantsAndStopsOnCancel) {
  auto clock = RealClock();
  auto target = clock->Now() + 20ms;
  EXPECT_TRUE(clock->SleepUntil(target));
  EXPECT_GE(clock->Now(), target);
  target = clock->Now() + 20ms;
  Signal never(0);
  EXPECT_TRUE(clock->SleepUntil(target, &never));
  EXPECT_GE(clock->Now(), target);

  Signal cancel(0);
  // Closing before or during the sleep must both end it, long before the hour is over.
  std::thread closer([&] { cancel.Close(); });
  EXPECT_FALSE(clock->SleepUntil(clock->Now() + 1h, &cancel));
  closer.join();
}

}  // namespace
}  // namespace rdz::ticker
