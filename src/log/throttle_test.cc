#include "log/throttle.h"

#include <gtest/gtest.h>

#include "testkit/fake_clock_testing.h"

namespace rdz::log {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, OneLinePerIntervalWithTheCountHeldBack) {
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1700000000s));
  Throttle t(clock);
  EXPECT_EQ(t.Admit(), "");  // the first line always
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.Admit(), std::nullopt);
  clock->Advance(999ms);
  EXPECT_EQ(t.Admit(), std::nullopt);
  clock->Advance(1ms);  // a full second after the last line let through
  EXPECT_EQ(t.Admit(), " (6 similar messages suppressed)");
  EXPECT_EQ(t.Admit(), std::nullopt);
  clock->Advance(1h);  // the count held back waits for the next line
  EXPECT_EQ(t.Admit(), " (1 similar messages suppressed)");
  clock->Advance(1s);
  EXPECT_EQ(t.Admit(), "");  // nothing held back since
  // A wall-clock step does not open the gate.
  clock->StepWall(base::WallTime(1800000000s));
  EXPECT_EQ(t.Admit(), std::nullopt);

  Throttle minute(clock, 60s);
  EXPECT_EQ(minute.Admit(), "");
  clock->Advance(59s);
  EXPECT_EQ(minute.Admit(), std::nullopt);
  clock->Advance(1s);
  EXPECT_EQ(minute.Admit(), " (1 similar messages suppressed)");
}

}  // namespace
}  // namespace rdz::log
