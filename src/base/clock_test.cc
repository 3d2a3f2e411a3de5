#include "base/clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <thread>

#include "base/cancel.h"

namespace rdz::base {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, SleepsToAbsoluteInstantsAndStopsOnCancel) {
  auto clock = RealClock();
  auto target = clock->Now() + 20ms;
  EXPECT_TRUE(clock->SleepUntil(target));
  EXPECT_GE(clock->Now(), target);
  target = clock->Now() + 20ms;
  CancelToken never;
  EXPECT_TRUE(clock->SleepUntil(target, &never));
  EXPECT_GE(clock->Now(), target);
  auto mono = clock->Monotonic() + 20ms;
  EXPECT_TRUE(clock->SleepUntilMono(mono, &never));
  EXPECT_GE(clock->Monotonic(), mono);

  CancelToken cancel;
  std::thread closer([&] { cancel.Cancel(); });
  EXPECT_FALSE(clock->SleepUntil(clock->Now() + 1h, &cancel));
  EXPECT_FALSE(clock->SleepFor(1h, &cancel));
  closer.join();
}

TEST(RealClockTest, TimersFireOnATimerThreadUnlessStopped) {
  auto clock = RealClock();
  Chan<std::thread::id> fired(2);
  // The stopped timer's time comes before the others'; it is far enough off
  // that a slow (sanitized, busy) machine still stops it in time.
  auto stopped = clock->AfterFunc(50ms, [&] { fired.Send(std::thread::id()); });
  EXPECT_TRUE(stopped->Stop());
  clock->AfterFunc(60ms, [&] { fired.Send(std::this_thread::get_id()); });
  clock->AfterFunc(70ms, [&] { fired.Send(std::this_thread::get_id()); });
  for (int i = 0; i < 2; ++i) {
    auto id = fired.Recv();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, std::thread::id());  // not the stopped one
    EXPECT_NE(*id, std::this_thread::get_id());
  }
}

// The timer threads sleep while the first timer is not due: a pending timer
// costs no processor time. (About real time: it measures the process's CPU
// use over a real pause.)
TEST(RealClockTest, APendingTimerCostsNoProcessorTime) {
  auto clock = RealClock();
  auto timer = clock->AfterFunc(std::chrono::hours(1), [] {});
  // Once a timer has run, every timer thread has started.
  CancelToken fired;
  auto warmUp = clock->AfterFunc(std::chrono::milliseconds(1), [&fired] { fired.Cancel(); });
  (void)fired.Done().Recv();
  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the real pause being measured
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double used = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.05) << "seconds of CPU while waiting";
  timer->Stop();
}

TEST(CancelTokenTest, CallbacksDoneChannelAndReason) {
  CancelToken tok;
  int ran = 0;
  uint64_t id = tok.OnCancel([&] { ++ran; });
  uint64_t removed = tok.OnCancel([&] { ran += 100; });
  tok.Remove(removed);
  EXPECT_FALSE(tok.Canceled());
  EXPECT_FALSE(tok.Done().Closed());
  tok.Cancel(Error("first", ErrorKind::kTimeout));
  tok.Cancel(Error("second"));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(tok.Done().Closed());
  ASSERT_TRUE(tok.Reason());
  EXPECT_EQ(tok.Reason()->message(), "first");
  tok.Remove(id);  // after it ran: harmless
  EXPECT_EQ(tok.OnCancel([&] { ++ran; }), 0u);  // runs at once
  EXPECT_EQ(ran, 2);

  CancelToken plain;
  plain.Cancel();
  EXPECT_EQ(plain.Reason()->kind(), ErrorKind::kCanceled);
}

}  // namespace
}  // namespace rdz::base
