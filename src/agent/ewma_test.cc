/*
 * Feeds short sample series into both averages and compares the results with values worked out by
 * hand, then checks through dynamic_cast which type the factories return for a given age.
 */
#include "agent/ewma.h"

#include <gtest/gtest.h>

namespace rdz::agent {
namespace {

TEST(EwmaTest, SimpleTakesTheFirstSampleThenDecays) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(0);
  // The old value keeps 29/31 of its weight, so 10 becomes about 9.35.
  EXPECT_DOUBLE_EQ(e.Value(), 10 * (1 - 2.0 / 31));
  e.Set(0);
  e.Add(4);  // a value of exactly 0 starts over
  EXPECT_EQ(e.Value(), 4);
}

TEST(EwmaTest, VariableWarmsUpOnTenSamples) {
  VariableEWMA e(0.5);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << i;
  }
  e.Add(20);  // mean of 1..10 is 5.5, blended with 20 at 0.5
  EXPECT_DOUBLE_EQ(e.Value(), 12.75);
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), 6.375);

  VariableEWMA latest(1.0);  // decay 1: after the warm-up, the latest sample
  for (int i = 0; i < 11; ++i) latest.Add(1);
  latest.Add(10);
  EXPECT_EQ(latest.Value(), 10);

  VariableEWMA set(0.5);
  set.Add(100);
  set.Set(2);  // ends the warm-up
  EXPECT_EQ(set.Value(), 2);
  // Blended at once, 2 * 0.5 + 4 * 0.5 = 3; the 100 added before Set leaves no trace.
  set.Add(4);
  EXPECT_EQ(set.Value(), 3);
}

TEST(EwmaTest, NewMovingAverageChoosesByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto v = NewMovingAverage(5);
  auto* ve = dynamic_cast<VariableEWMA*>(v.get());
  ASSERT_NE(ve, nullptr);
  EXPECT_DOUBLE_EQ(ve->Decay(), 1.0 / 3);
  auto one = NewMovingAverage(1);
  // Age 1 gives 2 / (1 + 1) = 1; the reference cast throws if the type is another.
  EXPECT_DOUBLE_EQ(dynamic_cast<VariableEWMA&>(*one).Decay(), 1.0);
}

}  // namespace
}  // namespace rdz::agent
