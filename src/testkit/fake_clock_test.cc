/*
 * Checks the fake clock with real threads: sleepers that wake by time, by cancellation or by a
 * wall step, and timers that run on the clock's own thread. Each test first waits until its
 * sleepers or timers are registered and only then moves the time, so the results do not depend on
 * scheduling.
 */
#include "testkit/fake_clock_testing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rdz::testkit {
namespace {

using namespace std::chrono_literals;
using base::Error;

TEST(FakeClockTest, SleepersWakeAtTheirInstantOrOnCancel) {
  FakeClock clock(WallTime(1000s));
  CancelToken cancel;
  bool early = true, late = true, canceled = true, mono = false;
  std::thread a([&] { early = clock.SleepUntil(WallTime(1001s)); });
  std::thread b([&] { late = clock.SleepUntil(WallTime(1005s)); });
  std::thread c([&] { canceled = clock.SleepUntil(WallTime(1005s), &cancel); });
  std::thread d([&] { mono = clock.SleepFor(3s); });
  // Without this, a thread that starts late would begin its 3 s sleep after the clock had moved
  // and wake later than expected.
  clock.AwaitSleepers(4);
  EXPECT_EQ(clock.NextWake(), WallTime(1001s));

  const MonoTime m0 = clock.Monotonic();
  clock.Advance(1s);
  // The flags are plain bools, so each is read only after its thread is joined.
  a.join();
  EXPECT_TRUE(early);
  EXPECT_EQ(clock.Monotonic() - m0, 1s);
  EXPECT_EQ(clock.Sleepers(), 3u);

  cancel.Cancel();
  c.join();
  EXPECT_FALSE(canceled);
  EXPECT_EQ(clock.Sleepers(), 2u);

  clock.Set(WallTime(900s));  // never backwards
  EXPECT_EQ(clock.Now(), WallTime(1001s));
  clock.Set(WallTime(1003s));
  d.join();
  EXPECT_TRUE(mono);
  clock.Set(WallTime(1005s));
  b.join();
  EXPECT_TRUE(late);
  // An instant already past, or a token already cancelled, does not wait.
  EXPECT_TRUE(clock.SleepUntil(WallTime(1000s)));
  EXPECT_FALSE(clock.SleepUntil(WallTime(2000s), &cancel));

  // A step of the wall clock moves wall-clock sleepers only.
  const MonoTime m1 = clock.Monotonic();
  bool wall = false;
  std::thread e([&] { wall = clock.SleepUntil(WallTime(1010s)); });
  clock.AwaitSleepers(1);
  // Going back to 500 leaves the sleeper for 1010 waiting; only the second step reaches its
  // instant.
  clock.StepWall(WallTime(500s));
  EXPECT_EQ(clock.Now(), WallTime(500s));
  EXPECT_EQ(clock.Monotonic(), m1);
  clock.StepWall(WallTime(1010s));
  e.join();
  EXPECT_TRUE(wall);
  EXPECT_EQ(clock.Monotonic(), m1);
}

TEST(FakeClockTest, TimersRunInOrderOnOneThreadBeforeAdvanceReturns) {
  FakeClock clock(WallTime(1000s));
  // Needs no lock, because Advance returns only after the due timers have run.
  std::vector<int> ran;  // written on the timer thread, read after Advance
  std::vector<std::thread::id> threads;
  auto arm = [&](Duration d, int id) {
    return clock.AfterFunc(d, [&, id] {
      ran.push_back(id);
      threads.push_back(std::this_thread::get_id());
    });
  };
  auto t3 = arm(3s, 3);
  // The returned handle is dropped here, yet the timer is still expected to run.
  arm(1s, 1);
  arm(2s, 2);
  auto stopped = arm(2s, 99);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  clock.Advance(500ms);
  EXPECT_TRUE(ran.empty());
  // Now 2.5 s in: timers 1 and 2 are due and run by due time, although 3 was armed first. The
  // stopped one, 99, must not show up.
  clock.Advance(2s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  clock.Advance(1s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(t3->Stop());  // already ran

  // A timer may arm another one; a timer due at once runs before AfterFunc returns.
  clock.AfterFunc(1s, [&] { clock.AfterFunc(1s, [&] { ran.push_back(5); }); });
  clock.AfterFunc(0s, [&] { ran.push_back(4); });
  EXPECT_EQ(ran.back(), 4);
  clock.Advance(1s);
  // The outer timer has just armed the inner one, due 1 s later; it must be in the queue before
  // the next move.
  clock.AwaitTimers(1);
  clock.Advance(1s);
  EXPECT_EQ(ran.back(), 5);
}

}  // namespace
}  // namespace rdz::testkit
