#include "delivery/send_ticks.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"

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
  base::WallTime Now() override {
    return base::WallTime(std::chrono::seconds(first_ + (n_ - ch_.Size() - 1))) + 5ms;
  }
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

class Lines final : public log::Sink {
 public:
  Status WriteLine(std::string_view line) override {
    lines.emplace_back(line);
    return std::nullopt;
  }
  std::vector<std::string> lines;
};

std::vector<Ts> drain(Chan<Ts>& c) {
  std::vector<Ts> v;
  while (auto t = c.TryRecv()) v.push_back(*t);
  return v;
}

TEST(SendRandomTicksTest, FirstTickThenOnePerMinuteAtTheSeededSecond) {
  const uint64_t seed = 0x1234567800000000ull | 4242;  // only the low 32 bits count
  auto q = std::make_shared<QueuedTicks>(kNoon + 17, 200);
  Chan<Ts> out(10);
  sendRandomTicks(seed, 60, q->ch(), out, q);
  std::vector<Ts> want{kNoon + 17};
  for (Ts minute = kNoon + 60; minute < kNoon + 17 + 200; minute += 60) {
    Ts t = telemetry::RandomlyWithinNext(minute, 60, 4242u);
    ASSERT_NE(t, minute) << "pick a seed whose seconds are not on the minute";
    if (t < kNoon + 17 + 200) want.push_back(t);
  }
  EXPECT_EQ(drain(out), want);

  // Another host sends at other seconds.
  auto other = std::make_shared<QueuedTicks>(kNoon + 17, 200);
  sendRandomTicks(99, 60, other->ch(), out, other);
  EXPECT_NE(drain(out), want);
}

TEST(SendRandomTicksTest, FullOutQueueLogsTheDropAndMovesOn) {
  auto lines = std::make_shared<Lines>();
  log::SetOutput(lines, false);
  auto q = std::make_shared<QueuedTicks>(kNoon + 17, 200);
  Chan<Ts> out(1);  // nobody reads it
  sendRandomTicks(4242, 60, q->ch(), out, q);
  log::ResetOutput();
  EXPECT_EQ(drain(out), std::vector<Ts>{kNoon + 17});
  std::vector<std::string> want;
  for (Ts minute = kNoon + 60; minute < kNoon + 17 + 200; minute += 60) {
    Ts t = telemetry::RandomlyWithinNext(minute, 60, 4242u);
    if (t < kNoon + 17 + 200) want.push_back("Dropped tick at " + std::to_string(t) + "\n");
  }
  ASSERT_EQ(lines->lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines->lines[i].rfind("[WARN]", 0), 0u);
    EXPECT_TRUE(lines->lines[i].ends_with(want[i])) << lines->lines[i];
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
