#include "agent/robust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "agent/time_text.h"
#include "base/panic.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"

namespace rdz::agent {
namespace {

using namespace std::chrono_literals;

const base::WallTime kNoon{std::chrono::seconds(1765800000)};

class RobustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_ = std::make_shared<testkit::FakeClock>(kNoon);
  }

  struct Outcome {
    int panics = -1;     // when Run returned
    std::string gaveUp;  // the give-up text when it did not
    size_t ran = 0;      // body runs
  };
  // Runs a body that, on each run, lets the next gap of time pass and
  // panics; it returns once the gaps are used up.
  Outcome run(RunOptions opts, const std::vector<double>& gaps) {
    opts.Clock = clock_;
    Outcome out;
    try {
      out.panics = agent::Run(
          [&] {
            if (out.ran == gaps.size()) return;
            clock_->Advance(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(gaps[out.ran++])));
            throw Panic("boom");
          },
          opts);
    } catch (const Panic& p) {
      out.gaveUp = p.message();
    }
    return out;
  }
  static std::vector<double> repeat(std::vector<double> v, double gap, int n) {
    v.insert(v.end(), n, gap);
    return v;
  }

  std::shared_ptr<testkit::FakeClock> clock_;
};

TEST_F(RobustTest, CountsPanicsAndGivesUpOnlyAfterTheGracePeriod) {
  RunOptions limit5;
  limit5.RateLimit = 5;
  limit5.Timeout = 1s;  // decay 1: the estimate is the latest 1/gap
  const auto warm = repeat({}, 1.0, 11);

  struct Case {
    const char* name;
    RunOptions opts;
    std::vector<double> gaps;
    int panics;
    const char* gaveUp;
  } cases[] = {
      {"returns at once", {}, {}, 0, ""},
      {"under the limit", {}, repeat({}, 1.5, 40), 40, ""},
      // Over the limit from 12:00:11.1; the panic at 12:00:12.1 is no longer
      // within the one-second grace.
      {"over for longer than the timeout", limit5, repeat(warm, 0.1, 11), -1,
       "giving up after 22 errors at 10.00/sec since 2025-12-15 12:00:11.1 +0000 UTC"},
      {"over, but not for long enough", limit5, repeat(warm, 0.1, 10), 21, ""},
      // Panics at the same clock reading change neither estimate nor flags.
      {"same clock reading", limit5, repeat(repeat(repeat(warm, 0.1, 1), 0, 50), 2, 1), 63, ""},
      // Back under the limit, a new excursion has a grace period of its own.
      {"new excursion", limit5, repeat(repeat(repeat(warm, 0.1, 5), 3, 1), 0.1, 11), -1,
       "giving up after 28 errors at 10.00/sec since 2025-12-15 12:00:14.6 +0000 UTC"},
      // With the defaults the warm-up holds off any give-up until the twelfth panic.
      {"defaults", {}, repeat({}, 0.25, 11), 11, ""},
      {"defaults, after the warm-up", {}, repeat({}, 0.25, 20), -1,
       "giving up after 15 errors at 4.00/sec since 2025-12-15 12:00:02.75 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<testkit::FakeClock>(kNoon);
    auto out = run(c.opts, c.gaps);
    EXPECT_EQ(out.panics, c.panics);
    EXPECT_EQ(out.gaveUp, c.gaveUp);
  }
}

TEST_F(RobustTest, AgeOfThirtySecondsTakesTheFirstSampleAtOnce) {
  RunOptions o;
  o.Timeout = 30s;
  // 10/sec at once, then decaying slowly while panics come every 10 s: over
  // the limit for 30 s by the fourth panic.
  auto out = run(o, {0.1, 10, 10, 10, 10});
  EXPECT_EQ(out.gaveUp.rfind("giving up after 4 errors at 8.", 0), 0u) << out.gaveUp;

  o.Timeout = 29s;  // any other age waits for the ten-sample warm-up
  clock_ = std::make_shared<testkit::FakeClock>(kNoon);
  EXPECT_EQ(run(o, {0.1, 10, 10, 10, 10}).panics, 5);
}

TEST_F(RobustTest, ReportsEachPanicWithTheStackWhereItWasRaised) {
  std::vector<std::string> stacks;
  auto reports = std::make_shared<testkit::RecordingLogger>();
  RunOptions o;
  o.PrintStack = true;
  o.Logger = reports;
  o.Clock = clock_;
  int runs = 0;
  int n = agent::Run(
      [&] {
        ++runs;
        if (runs == 1) {
          Panic p("first");
          stacks.push_back(p.stack());
          throw p;
        }
        if (runs == 2) throw std::runtime_error("second");
      },
      o);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(reports->Lines().size(), 2u);
  EXPECT_EQ(reports->Lines()[0], "[robustly] first\n" + stacks[0]);
  EXPECT_FALSE(stacks[0].empty());
  EXPECT_EQ(reports->Lines()[1].rfind("[robustly] second\n", 0), 0u);

  o.PrintStack = false;
  runs = 0;
  EXPECT_EQ(agent::Run([&] { if (++runs < 3) throw Panic("quiet"); }, o), 2);
  EXPECT_EQ(reports->Lines().size(), 2u);
}

TEST_F(RobustTest, WaitsTheRetryDelayBetweenRuns) {
  RunOptions o;
  o.RetryDelay = 2s;
  o.Clock = clock_;
  int runs = 0;
  int n = -1;
  std::thread t([&] { n = agent::Run([&] { if (++runs <= 2) throw Panic("again"); }, o); });
  for (int i = 0; i < 2; ++i) {
    clock_->AwaitSleepers(1);
    EXPECT_EQ(clock_->NextWake(), kNoon + 2s * (i + 1));
    clock_->Advance(2s);
  }
  t.join();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(runs, 3);
}

TEST(TimeTextTest, StandardForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(kNoon), "2025-12-15 12:00:00 +0000 UTC");
  EXPECT_EQ(FormatTime(kNoon + 1500ms), "2025-12-15 12:00:01.5 +0000 UTC");
  EXPECT_EQ(FormatTime(kNoon + 7ns), "2025-12-15 12:00:00.000000007 +0000 UTC");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  EXPECT_EQ(FormatTime(kNoon), "2025-12-15 07:00:00 -0500 EST");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace rdz::agent
