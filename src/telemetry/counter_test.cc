#include "telemetry/counter.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace rdz::telemetry {
namespace {

struct Step {
  double in;
  Ts ts;
  double want;
};

TEST(Deriver, Rates) {
  Deriver d;
  std::vector<Step> steps = {
      {100, 10, 0},   // first value only primes
      {160, 13, 20},  // 60 over 3 seconds
      {150, 14, 0},   // decrease (agent reset)
      {170, 15, 20},
      {180, 15, 0},  // same second: 0, but the value is taken
      {190, 16, 10},
      {500, 12, 0},  // earlier second: 0, and it becomes the previous one
      {503, 13, 3},
  };
  for (const auto& s : steps) EXPECT_EQ(d.Derive(s.in, s.ts), s.want) << s.in << "@" << s.ts;
  EXPECT_EQ(d.PrevVal(), 503);
  EXPECT_EQ(d.PrevTs(), Ts{13});

  // Comparisons are plain unsigned: a second past the 32-bit wrap is not
  // later than one before it.
  Deriver w(0, 0xFFFFFFFE);
  EXPECT_EQ(w.Derive(8, 2), 0);
  EXPECT_EQ(w.Derive(12, 4), 2);
  Deriver n;
  n.Derive(1, 1);
  EXPECT_EQ(n.Derive(std::nan(""), 2), 0);
  EXPECT_EQ(n.Derive(5, 3), 0);  // previous value is NaN
}

TEST(Counter, RatesAcrossGaps) {
  Counter c = Counter::New(10);
  EXPECT_EQ(c.deriver(), Deriver(0, 9));
  std::vector<Step> steps = {{5, 10, 5}, {3, 11, 3}, {4, 20, 4}, {-2, 21, 0}, {6, 22, 6}, {0, 23, 0}, {1, 23, 1}};
  for (const auto& s : steps) EXPECT_EQ(c.Add(s.in, s.ts), s.want) << s.in << "@" << s.ts;
  EXPECT_EQ(c.Value(), 17);

  Counter z = Counter::New(0);  // t0 - 1 wraps
  EXPECT_EQ(z.deriver().PrevTs(), Ts{0xFFFFFFFF});
}

TEST(Counter, NaNPoisonsTotal) {
  Counter c = Counter::New(10);
  EXPECT_EQ(c.Add(1, 10), 1);
  c.Add(std::nan(""), 11);
  EXPECT_TRUE(std::isnan(c.Value()));
  EXPECT_EQ(c.Add(5, 12), 0);
  EXPECT_EQ(c.Add(5, 20), 0);
}

TEST(CounterDeriver, MarshalRoundTripAndRejects) {
  Deriver d(123.25, 0xFFFFFFF0);
  Deriver d2;
  ASSERT_TRUE(d2.UnmarshalBinary(*d.MarshalBinary()).ok());
  EXPECT_EQ(d2, d);

  Counter c(-7.5, Deriver(3, 99));
  Counter c2;
  ASSERT_TRUE(c2.UnmarshalBinary(*c.MarshalBinary()).ok());
  EXPECT_EQ(c2, c);

  std::string drec = *d.MarshalBinary(), crec = *c.MarshalBinary();
  std::vector<std::string> badD = {"", drec + "x", crec, "X" + drec.substr(1)};
  std::vector<std::string> badC = {"", crec + "x", drec, crec.substr(0, 9) + "X" + crec.substr(10)};
  for (size_t n = 0; n < drec.size(); ++n) badD.push_back(drec.substr(0, n));
  for (size_t n = 0; n < crec.size(); ++n) badC.push_back(crec.substr(0, n));
  for (const auto& b : badD) {
    Deriver x(1, 2);
    EXPECT_FALSE(x.UnmarshalBinary(b).ok());
    EXPECT_EQ(x, Deriver(1, 2));
  }
  for (const auto& b : badC) {
    Counter x(1, Deriver(2, 3));
    EXPECT_FALSE(x.UnmarshalBinary(b).ok());
    EXPECT_EQ(x, Counter(1, Deriver(2, 3)));
  }
}

}  // namespace
}  // namespace rdz::telemetry
