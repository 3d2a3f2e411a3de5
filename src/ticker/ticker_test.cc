#include "ticker/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "base/panic.h"
#include "testkit/fake_clock_testing.h"
#include <bit>
#include <thread>

namespace rdz::ticker {
namespace {

using namespace std::chrono_literals;

// 12:00:00 UTC on a December day.
const TimePoint kNoon{std::chrono::seconds(1765800000)};

TEST(MovingAverageTest, WindowFillsAfter31SamplesAndCountsAll32Bits) {
  movingAverage m;
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(m.addSample(i % 2 == 0)) << i;
  EXPECT_EQ(m.samples, 31u);
  EXPECT_TRUE(m.addSample(false));
  EXPECT_EQ(m.samples, 31u);
  EXPECT_EQ(m.val & 1u, 0u);  // newest in bit 0

  struct Case {
    uint32_t val;
    uint32_t pct;
  } cases[] = {{0, 0}, {0x7fff, 46}, {0xffff, 50}, {0xffff0000, 50}, {0xfffffffe, 96}, {0xffffffff, 100}};
  for (auto c : cases) {
    movingAverage w{c.val, 31};
    EXPECT_EQ(w.percentSuccess(), c.pct) << std::hex << c.val;
  }
}

// A ticker on a fake clock; step() moves time to the loop's next wake-up and
// returns once the tick has been dispatched and the loop sleeps again.
class TickerTest : public ::testing::Test {
 protected:
  void make(Duration period, Duration offset, TimePoint start = kNoon + 400ms) {
    clock_ = std::make_shared<testkit::FakeClock>(start);
    t_ = New(period, offset, clock_);
    clock_->AwaitSleepers(1);
  }
  void step() {
    clock_->Set(*clock_->NextWake());
    clock_->AwaitSleepers(1);
  }
  // Reads a tick that is already there, without waiting.
  static std::optional<TimePoint> take(Subscriber& s) { return s.C().TryRecv(); }

  std::shared_ptr<testkit::FakeClock> clock_;
  std::shared_ptr<Ticker> t_;
};

TEST_F(TickerTest, AlignsTicksWithTheWallClock) {
  struct Case {
    const char* name;
    Duration period, offset;
    TimePoint start, first;
  } cases[] = {
      {"whole seconds", 1s, 1s, kNoon + 400ms, kNoon + 1s},
      {"200ms past", 1s, 200ms, kNoon + 400ms, kNoon + 1s + 200ms},
      {"before the offset", 1s, 200ms, kNoon + 100ms, kNoon + 200ms},
      {"whole minutes", 60s, 0s, kNoon + 17s, kNoon + 60s},
      {"negative offset: one period after start", 1s, -1ns, kNoon + 400ms, kNoon + 1s + 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.period, c.offset, c.start);
    EXPECT_EQ(clock_->NextWake(), c.first);
    auto s = t_->Subscribe("s");
    s->C();
    step();
    EXPECT_EQ(take(*s), c.first);
    EXPECT_EQ(clock_->NextWake(), c.first + c.period);
    step();
    EXPECT_EQ(take(*s), c.first + c.period);
    t_.reset();
  }
}

TEST_F(TickerTest, OnTheInstantAlreadyTicksAtOnce) {
  make(1s, 200ms, kNoon + 200ms);
  // No alignment sleep: the first tick went out at once, the next is a period on.
  EXPECT_EQ(clock_->NextWake(), kNoon + 1s + 200ms);
}

TEST_F(TickerTest, LateWakeUpDeliversOneTickAndSkipsMissedInstants) {
  make(1s, 1s);
  auto s = t_->Subscribe("s");
  s->C();
  step();
  ASSERT_TRUE(take(*s));
  clock_->Set(kNoon + 5s + 300ms);  // the loop was held up past four instants
  clock_->AwaitSleepers(1);
  EXPECT_EQ(take(*s), kNoon + 5s + 300ms);
  EXPECT_FALSE(take(*s));
  EXPECT_EQ(clock_->NextWake(), kNoon + 6s);
  EXPECT_EQ(t_->Dropped(), 0);
}

TEST_F(TickerTest, UntakenTicksAreLostAndReplacedByTheNewest) {
  make(1s, 1s);
  auto slow = t_->Subscribe("slow");
  slow->C();
  auto idle = t_->Subscribe("idle");  // never asks for its queue
  auto named = t_->DrySubscribe("ticker");
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(take(*slow), kNoon + 3s);
  EXPECT_FALSE(take(*slow));
  EXPECT_FALSE(idle->C().TryRecv());
  EXPECT_EQ(t_->Dropped(), 2);
  std::map<std::string, int64_t> want{{"idle", 0}, {"slow", 2}, {"ticker", 2}};
  EXPECT_EQ(t_->DroppedDetails(), want);
}

TEST_F(TickerTest, SetPeriodSkipsTicks) {
  struct Case {
    int64_t period, offset;
    bool tickHeld;  // the last tick under the old period was not taken
    const char* want;  // deliveries over the next ticks
  } cases[] = {
      {3, 0, false, "001001001"}, {3, 2, false, "100100100"}, {3, 3, false, "100100100"},
      {3, -1, false, "100100100"}, {0, 0, false, "000000000"}, {-2, 1, false, "000000000"},
      {1, 0, false, "111111111"}, {3, 0, true, "010010010"},  {1, 0, true, "111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.period << "," << c.offset << " held=" << c.tickHeld);
    make(1s, 1s);
    auto s = t_->Subscribe("s");
    s->C();
    step();
    if (!c.tickHeld) {
      ASSERT_TRUE(take(*s));
    }
    s->SetPeriod(c.period, c.offset);
    if (c.tickHeld) {
      // A period change takes a held tick back out; an unchanged period does not.
      EXPECT_EQ(take(*s).has_value(), c.period == 1);
    }
    std::string got;
    for (size_t i = 0; i < std::strlen(c.want); ++i) {
      step();
      got += take(*s) ? '1' : '0';
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(t_->Dropped(), 0);
    t_.reset();
  }
}

// Takes every other tick. Returns the step at which the subscriber was cut
// off, or 0 when it never was.
int nukeStep(Subscriber& s, int steps, const std::function<void()>& step) {
  for (int k = 1; k <= steps; ++k) {
    step();
    if (s.NukedByDroppedRate()) {
      EXPECT_TRUE(s.C().Closed());
      EXPECT_FALSE(s.C().TryRecv());  // cut off instead of delivering
      return k;
    }
    if (k % 2 == 1) s.C().TryRecv();
  }
  return 0;
}

TEST_F(TickerTest, LostTickRuleCutsOffOnlyWithAFullWindowBelowTheRate) {
  // Taking every other tick fills the window with alternating bits: 16 of 32
  // ones at best, that is 50%.
  struct Case {
    int64_t rate;
    int want;
  } cases[] = {
      {40, 33},  // 50% < 60%: cut at the first loss recorded after 31 ticks
      {50, 0},   // 50% is not below 50%
      {0, 0},    // rule off
      {100, 0},  // rule off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    make(1s, 1s);
    auto s = t_->Subscribe("s");
    s->C();
    s->NukeOnDroppedRate(c.rate);
    EXPECT_EQ(nukeStep(*s, 64, [this] { step(); }), c.want);
    t_.reset();
  }
}

TEST_F(TickerTest, RunsOfLostTicksCountOnceInTheWindow) {
  make(1s, 1s);
  auto s = t_->Subscribe("s");
  s->C();
  s->NukeOnDroppedRate(1);  // tolerate nothing below 99%
  // 31 delivered ticks, then a long run of losses: one 0 bit, 96% < 99%.
  for (int i = 0; i < 32; ++i) {
    step();
    ASSERT_TRUE(take(*s));
  }
  step();
  EXPECT_FALSE(s->NukedByDroppedRate());  // the window was full but this tick was delivered
  step();
  EXPECT_TRUE(s->NukedByDroppedRate());

  // Switching the rule off (or on again) starts over.
  make(1s, 1s);
  auto r = t_->Subscribe("r");
  r->C();
  r->NukeOnDroppedRate(1);
  for (int i = 0; i < 31; ++i) {
    step();
    take(*r);
  }
  step();  // held
  for (int i = 0; i < 40; ++i) step();  // a run of losses: a single 0 bit
  EXPECT_TRUE(r->NukedByDroppedRate());
}

TEST_F(TickerTest, SubscribingUnderAUsedNameReplacesTheOldSubscriber) {
  make(1s, 1s);
  auto old = t_->Subscribe("x");
  old->C();
  step();
  step();
  auto neu = t_->Subscribe("x");
  EXPECT_TRUE(old->C().Closed());
  EXPECT_EQ(t_->DroppedDetails()["x"], 1);
  old->Unsubscribe();
  EXPECT_TRUE(t_->IsSubscribed("x"));
  neu->C();
  step();
  EXPECT_EQ(take(*neu), kNoon + 3s);

  // A queue closed some other way before the replacement: the old
  // subscriber's Unsubscribe must still leave the new one in the table.
  neu->Nuke();
  auto third = t_->Subscribe("x");
  neu->Unsubscribe();
  EXPECT_TRUE(t_->IsSubscribed("x"));
  t_->Stop();
  EXPECT_FALSE(t_->FinishCh().Closed());
  third->Unsubscribe();
  EXPECT_TRUE(t_->FinishCh().Closed());
}

TEST_F(TickerTest, StopClosesQueuesAndFinishWaitsForTheLastSubscriber) {
  make(1s, 1s);
  t_->Stop();
  t_->Stop();
  EXPECT_TRUE(t_->Stopped());
  EXPECT_TRUE(t_->StopCh().Closed());
  EXPECT_TRUE(t_->FinishCh().Closed());

  make(1s, 1s);
  auto a = t_->Subscribe("a");
  a->C();
  auto dry = t_->DrySubscribe("dry");
  EXPECT_TRUE(dry->C().Closed());
  step();
  t_->Stop();
  EXPECT_EQ(a->C().Recv(), kNoon + 1s);  // a tick delivered before the stop stays readable
  EXPECT_FALSE(a->C().Recv());           // then the queue is closed
  EXPECT_EQ(clock_->Sleepers(), 0u);     // the source clock is gone

  auto late = t_->Subscribe("late");
  EXPECT_TRUE(late->C().Closed());
  a->Unsubscribe();
  dry->Unsubscribe();
  EXPECT_FALSE(t_->FinishCh().Closed());
  EXPECT_TRUE(t_->IsSubscribed("late"));
  late->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(t_->IsSubscribed("late"));
  EXPECT_TRUE(t_->FinishCh().Closed());
}

TEST_F(TickerTest, ContextEndStopsTheTicker) {
  make(1s, 1s);
  auto ctx = base::NewCancelToken();
  EXPECT_EQ(t_->WithContext(ctx), t_);
  auto s = t_->Subscribe("s");
  s->C();
  ctx->Cancel();
  EXPECT_FALSE(s->C().Recv());
  t_->StopCh().Recv();
  EXPECT_TRUE(t_->Stopped());

  // A context that never ends does not keep the ticker from going away, and
  // a dropped ticker closes its subscribers' queues.
  make(1s, 1s);
  t_->WithContext(base::NewCancelToken());
  auto orphan = t_->Subscribe("o");
  t_.reset();
  EXPECT_TRUE(orphan->C().Closed());
  orphan->SetPeriod(2, 0);
  orphan->Unsubscribe();
}

TEST(TickerRealClockTest, TicksAndStopsUnderConcurrentUse) {
  auto t = New(2ms, 0ns);
  auto s = t->Subscribe("main");
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&, i] {
      int n = 0;
      while (!done.load()) {
        auto c = t->Subscribe("churn" + std::to_string(i));
        c->C();
        c->SetPeriod(n % 3, n % 2);
        c->NukeOnDroppedRate(n % 100);
        c->C().TryRecv();
        t->DroppedDetails();
        c->Unsubscribe();
        ++n;
      }
    });
  }
  TimePoint prev{};
  for (int i = 0; i < 5; ++i) {
    auto tick = s->C().Recv();
    ASSERT_TRUE(tick);
    EXPECT_GT(*tick, prev);
    prev = *tick;
  }
  done = true;
  for (auto& th : churn) th.join();
  t->Stop();
  while (s->C().Recv()) {
  }
  s->Unsubscribe();
  t->FinishCh().Recv();
}

TEST(TickerNewTest, NonPositivePeriodIsAProgrammingError) {
  EXPECT_THROW(New(0ns, 0ns), Panic);
  EXPECT_THROW(New(-1s, 0ns), Panic);
}

}  // namespace
}  // namespace rdz::ticker
