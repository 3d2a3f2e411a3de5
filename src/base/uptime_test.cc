#include "base/uptime.h"
#include "testkit/fake_clock_testing.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

using std::chrono::milliseconds;
using testkit::FakeClock;
using namespace std::chrono_literals;

// Runs the counting loop on a fake clock. Each step lets the loop reach its
// next sleep, notes the instant it sleeps for and the count at that moment,
// and moves the time `late` past that instant.
class UptimeRun {
 public:
  ~UptimeRun() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  void step(milliseconds late) {
    clock_.AwaitSleepers(1);
    const WallTime wake = *clock_.NextWake();
    wakes.push_back(std::chrono::duration_cast<milliseconds>(wake - kStart).count());
    countsBefore.push_back(counter.load());
    clock_.Set(wake + late);
  }
  // Stops the loop at its next sleep; returns the final count.
  uint32_t finish() {
    clock_.AwaitSleepers(1);
    stop_.Cancel();
    thread_.join();
    return counter.load();
  }

  std::vector<int64_t> wakes;  // the instants asked for, in ms since start
  std::vector<uint32_t> countsBefore;
  std::atomic<uint32_t> counter{0};

 private:
  static constexpr WallTime kStart{1000s};
  FakeClock clock_{kStart};
  CancelToken stop_;
  std::thread thread_{[this] { RunUptimeCounter(counter, clock_, &stop_); }};
};

TEST(Uptime, CountsWholeSecondsAfterDiscardingTheFirstTick) {
  UptimeRun r;
  for (int i = 0; i < 5; ++i) r.step(2ms);
  EXPECT_EQ(r.wakes, (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000}));
  // Reads 0 until the second tick has passed: N about N + 1 seconds in.
  EXPECT_EQ(r.countsBefore, (std::vector<uint32_t>{0, 0, 1, 2, 3}));
  EXPECT_EQ(r.finish(), 4u);
}

TEST(Uptime, TicksMissedWhileDelayedAreNotMadeUp) {
  UptimeRun r;
  // The wake-up for second 2 comes 2.5 s late: ticks 3 and 4 are lost.
  for (auto late : {0ms, 2500ms, 0ms, 0ms}) r.step(late);
  EXPECT_EQ(r.wakes, (std::vector<int64_t>{1000, 2000, 5000, 6000}));
  EXPECT_EQ(r.finish(), 3u);
}

}  // namespace
}  // namespace rdz::base
