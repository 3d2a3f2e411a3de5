#include "base/uptime.h"

#include <vector>

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TP = std::chrono::steady_clock::time_point;

// Time moves only when the loop sleeps; each sleep may oversleep by a
// scripted delay, and the script's end stops the loop.
class ScriptedSleeper final : public MonotonicSleeper {
 public:
  ScriptedSleeper(std::vector<milliseconds> delays, std::atomic<uint32_t>& counter)
      : delays_(std::move(delays)), counter_(counter) {}
  TP Now() override { return now_; }
  bool SleepUntil(TP t) override {
    if (next_ == delays_.size()) return false;
    wakes_.push_back(std::chrono::duration_cast<milliseconds>(t - TP{}).count());
    countsBefore_.push_back(counter_.load());
    now_ = std::max(now_, t) + delays_[next_++];
    return true;
  }

  std::vector<int64_t> wakes_;  // the instants asked for, in ms since start
  std::vector<uint32_t> countsBefore_;

 private:
  TP now_{};
  std::vector<milliseconds> delays_;
  size_t next_ = 0;
  std::atomic<uint32_t>& counter_;
};

TEST(Uptime, CountsWholeSecondsAfterDiscardingTheFirstTick) {
  std::atomic<uint32_t> counter{0};
  ScriptedSleeper s(std::vector<milliseconds>(5, milliseconds(2)), counter);
  RunUptimeCounter(counter, s);
  EXPECT_EQ(s.wakes_, (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000}));
  // Reads 0 until the second tick has passed: N about N + 1 seconds in.
  EXPECT_EQ(s.countsBefore_, (std::vector<uint32_t>{0, 0, 1, 2, 3}));
  EXPECT_EQ(counter.load(), 4u);
}

TEST(Uptime, TicksMissedWhileDelayedAreNotMadeUp) {
  std::atomic<uint32_t> counter{0};
  // The wake-up for second 2 comes 2.5 s late: ticks 3 and 4 are lost.
  ScriptedSleeper s({milliseconds(0), milliseconds(2500), milliseconds(0), milliseconds(0)}, counter);
  RunUptimeCounter(counter, s);
  EXPECT_EQ(s.wakes_, (std::vector<int64_t>{1000, 2000, 5000, 6000}));
  EXPECT_EQ(counter.load(), 3u);
}

}  // namespace
}  // namespace rdz::base
