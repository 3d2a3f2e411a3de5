#include "delivery/send_ticks.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "testkit/log_testing.h"

namespace rdz::delivery {
namespace {

using namespace std::chrono_literals;
using telemetry::Ts;

const Ts kNoon = 1765800000;  // 12:00:00, a whole minute

// One tick per second from `first`, queued up and closed, with a clock that
// reads the second of the tick most recently taken from the queue.
class QueuedTicks final : public base::Clock {
 public:
  QueuedTicks(Ts first, size_t n) : first_(first), n_(n), ch_(n) {
    for (size_t i = 0; i < n; ++i) ch_.TrySend(base::WallTime(std::chrono::seconds(first + i)) + 3ms);
    ch_.Close();
  }
  base::WallTime Now() override { return base::WallTime(std::chrono::seconds(first_ + (n_ - ch_.Size() - 1))) + 5ms; }
  base::MonoTime Monotonic() override { return base::MonoTime(Now().time_since_epoch()); }
  bool SleepUntil(base::WallTime, CancelToken*) override { return true; }
  bool SleepUntilMono(base::MonoTime, CancelToken*) override { return true; }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }
  ticker::TickChan& ch() { return ch_; }

 private:
  Ts first_;
  size_t n_;
  ticker::TickChan ch_;
};

std::vector<Ts> drain(Chan<Ts>& c) {
  std::vector<Ts> v;
  while (auto t = c.TryRecv()) v.push_back(*t);
  return v;
}

// The seconds passed on from one tick a second over 12:00:17 to 12:03:36:
// the first tick, then in each following minute m the second m + (H mod 60),
// H being the first four bytes, big-endian, of the MD5 digest of the four
// big-endian bytes of m + seed. Worked out apart from the code under test
// (with Python's hashlib, one checked with md5sum).
struct SeededSends {
  uint64_t seed;
  std::vector<Ts> want;
};
const SeededSends kSeeded[] = {
    // Only the low 32 bits of the seed count: 4242.
    {0x1234567800000000ull | 4242, {kNoon + 17, kNoon + 60 + 25, kNoon + 120 + 33, kNoon + 180 + 19}},
    {99, {kNoon + 17, kNoon + 60 + 38, kNoon + 120 + 35, kNoon + 180 + 11}},
};

TEST(SendRandomTicksTest, FirstTickThenOnePerMinuteAtTheSeededSecond) {
  for (const auto& c : kSeeded) {
    SCOPED_TRACE(c.seed);
    auto q = std::make_shared<QueuedTicks>(kNoon + 17, 200);
    Chan<Ts> out(10);
    sendRandomTicks(c.seed, 60, q->ch(), out, q);
    EXPECT_EQ(drain(out), c.want);
  }
}

TEST(SendRandomTicksTest, FullOutQueueLogsTheDropAndMovesOn) {
  testkit::LogCapture capture(log::kInfo);
  auto q = std::make_shared<QueuedTicks>(kNoon + 17, 200);
  Chan<Ts> out(1);  // nobody reads it
  sendRandomTicks(kSeeded[0].seed, 60, q->ch(), out, q);
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(drain(out), std::vector<Ts>{kNoon + 17});
  std::vector<std::string> want;
  for (size_t i = 1; i < kSeeded[0].want.size(); ++i) {
    want.push_back("Dropped tick at " + std::to_string(kSeeded[0].want[i]));
  }
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[WARN]"));
    EXPECT_TRUE(lines[i].ends_with(want[i])) << lines[i];
  }
}

TEST(SendRandomTicksTest, FollowsARealTickerSubscription) {
  auto t = ticker::New(1ms, 0ns);
  auto sub = t->Subscribe("sendRandomTicks");
  Chan<Ts> out(1);
  std::thread task([&] {
    sendRandomTicks(7, 60, sub->C(), out);
    sub->Unsubscribe();
  });
  EXPECT_TRUE(out.Recv());  // the first tick goes through at once
  t->Stop();
  task.join();
  t->FinishCh().Recv();
}

}  // namespace
}  // namespace rdz::delivery
