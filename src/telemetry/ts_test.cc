#include "telemetry/ts.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace rdz::telemetry {
namespace {

TEST(Ts, ArithmeticWrapsModulo2To32) {
  Ts small = 5;
  EXPECT_EQ(small - 10, Ts{0xFFFFFFFB});
  Ts big = 0xFFFFFFFF;
  EXPECT_EQ(Ts(big + 2), Ts{1});
  EXPECT_GT(small - 10, small);  // unsigned comparison
  EXPECT_EQ(FloorTo(1600000059, 60), Ts{1600000020});
  EXPECT_EQ(FloorTo(0xFFFFFFFF, 60), Ts{0xFFFFFFFF - 0xFFFFFFFF % 60});
}

TEST(Ts, NowAndTime) {
  using namespace std::chrono;
  auto before = FromTimePoint(system_clock::now());
  Ts now = Now();
  EXPECT_GE(now - before, 0u);
  EXPECT_LE(now - before, 2u);
  // Sub-second parts are dropped; the result is the low 32 bits.
  EXPECT_EQ(FromTimePoint(system_clock::time_point(milliseconds(1600000000999))), Ts{1600000000});
  EXPECT_EQ(FromTimePoint(system_clock::time_point(seconds((int64_t{1} << 32) + 7))), Ts{7});
  EXPECT_EQ(Time(1600000000), sys_days(year(2020) / 9 / 13) + hours(12) + minutes(26) + seconds(40));
}

TEST(Ts, RandomlyWithinNext) {
  // Reference values computed independently from the MD5 definition.
  struct Case {
    Ts t;
    uint32_t n;
    std::vector<uint32_t> seeds;
    Ts want;
  } cases[] = {
      {1600000020, 60, {7}, 1600000071},
      {1600000020, 60, {7, 99}, 1600000071},  // further seeds are ignored
      {1600000020, 60, {}, 1600000042},
      {1600000020, 60, {0}, 1600000042},
      {1600000020, 3600, {123456}, 1600002598},
      {0xFFFFFFF0, 60, {5}, 23},  // t + offset wraps
      {1600000020, 1, {42}, 1600000020},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.seeds), c.want) << c.t << " " << c.n;
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.seeds), c.want) << "not stable";
  }
  EXPECT_EQ(RandomlyWithinNext(1600000020, 60, 7u), Ts{1600000071});

  // Spread across seeds: every result in range, and not all the same.
  std::vector<int> seen(60);
  for (uint32_t seed = 0; seed < 600; ++seed) {
    Ts r = RandomlyWithinNext(1600000020, 60, seed);
    ASSERT_LT(r - 1600000020u, 60u);
    seen[r - 1600000020u]++;
  }
  int used = 0;
  for (int s : seen) used += s > 0;
  EXPECT_GT(used, 50);
}

TEST(Ts, RandomlyWithinNextZeroPeriodPanics) { EXPECT_THROW(RandomlyWithinNext(100, 0), Panic); }

}  // namespace
}  // namespace rdz::telemetry
