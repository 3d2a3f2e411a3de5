/*
 * Pins the backlog bound and the table of series counts per host. The bound is checked through its
 * values and through the log lines it writes, captured afresh for each case. The table is checked
 * by feeding it counts and reading them with Take, which also empties it, so each expectation
 * covers just what was fed since the Take before.
 */
#include "delivery/backlog_bound.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/obs_per_host.h"
#include "log/log.h"
#include "testkit/log_testing.h"

namespace rdz::delivery {
namespace {

TEST(AggregatorBacklog, ExpandsOnceToCapacity) {
  // The sums sit around the minimum of 12: 5 + 7 reaches it and stays silent, 4 + 7 = 11 misses it
  // by one and warns, yet still expands.
  struct Case {
    int backlog, extra;
    int lenBefore, lenAfter, capacity;
    std::string warning;  // empty: none
  } cases[] = {
      {5, 7, 5, 12, 12, ""},
      {3, 0, 3, 3, 3, "backlog capacity (backlog + backlog-extra) 3 is less than the minimum required 12."},
      {10, 2, 10, 12, 12, ""},
      {4, 7, 4, 11, 11, "backlog capacity (backlog + backlog-extra) 11 is less than the minimum required 12."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.backlog) + "+" + std::to_string(c.extra));
    // The capture has to exist before the bound is built, because the constructor is what logs the
    // warning.
    testkit::LogCapture cap;
    AggregatorBacklog b(c.backlog, c.extra);
    EXPECT_EQ(cap.Count("backlog capacity"), c.warning.empty() ? 0 : 1);
    if (!c.warning.empty()) {
      EXPECT_EQ(cap.Count(c.warning), 1);
      EXPECT_EQ(cap.Count("[WARN]"), 1);
    }
    EXPECT_EQ(b.Len(), c.lenBefore);
    EXPECT_EQ(b.Capacity(), c.capacity);
    b.Expand();
    // The second call must change nothing; the count of one resize line below would catch a
    // repeat.
    b.Expand();
    EXPECT_EQ(b.Len(), c.lenAfter);
    const std::string resize =
        "backlog: resizing from " + std::to_string(c.lenBefore) + " to " + std::to_string(c.lenAfter);
    // With an extra of zero the length starts at the capacity, so no resize line is expected.
    EXPECT_EQ(cap.Count("backlog: resizing"), c.lenBefore == c.lenAfter ? 0 : 1);
    EXPECT_EQ(cap.Count(resize), c.lenBefore == c.lenAfter ? 0 : 1);
    EXPECT_EQ(cap.Count("[INFO]"), c.lenBefore == c.lenAfter ? 0 : 1);
  }
}

struct Unit {
  // For elements of this shape the count of a host is the size of Metrics: five entries below are
  // expected as 5.
  struct HM {
    uint64_t Host;
    std::vector<int> Metrics;
  };
  std::vector<HM> list;
};

TEST(ObsPerHost, KeepsOnlyHostsAboveTwoSeriesAndTheOwnHost) {
  constexpr uint64_t kOwn = 9, kA = 1, kB = 2;
  ObsPerHost t(kOwn);
  // One series is too few for kA to stay, while kOwn stays with the same count because it is the
  // host given to the constructor.
  t.updateObsPerHost(std::vector<Unit::HM>{{kA, {1}}, {kB, {1, 2, 3, 4, 5}}, {kOwn, {1}}});
  EXPECT_EQ(t.Take(), (ObsPerHost::Table{{kB, 5}, {kOwn, 1}}));
  EXPECT_TRUE(t.Take().empty());

  // Two units of two series each: dropped every time; a third series
  // is what it takes to stay.
  t.updateObsPerHost(std::vector<HostSeriesCount>{{kB, 2}});
  EXPECT_TRUE(t.Take().empty());
  t.updateObsPerHost(std::vector<HostSeriesCount>{{kB, 2}});
  t.updateObsPerHost(std::vector<HostSeriesCount>{{kB, 2}});
  t.updateObsPerHost(std::vector<HostSeriesCount>{{kB, 3}});
  // The result is 3 and not 7: the two earlier units were cut one by one and left nothing behind
  // to add to.
  EXPECT_EQ(t.Take(), (ObsPerHost::Table{{kB, 3}}));

  // Counts of one unit for the same host add up before the cut.
  t.updateObsPerHost(std::vector<HostSeriesCount>{{kA, 2}, {kA, 2}, {kB, 3}});
  // What survives the cut adds up across units too, so kB ends at 3 + 4 = 7.
  t.updateObsPerHost(std::vector<HostSeriesCount>{{kB, 4}});
  EXPECT_EQ(t.Take(), (ObsPerHost::Table{{kA, 4}, {kB, 7}}));
}

TEST(ObsPerHost, ConcurrentUpdatesAndTakesLoseNothing) {
  ObsPerHost t(0);
  constexpr int kThreads = 4, kUnits = 2000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&t, i] {
      // Three series per unit is above the cut, so no update may be dropped and the total is
      // exact.
      for (int u = 0; u < kUnits; ++u) t.updateObsPerHost(std::vector<HostSeriesCount>{{uint64_t(i + 1), 3}});
    });
  }
  uint64_t total = 0;
  // These takes race with the writers; a count lost between reading and emptying the table would
  // make the sum fall short.
  for (int r = 0; r < 1000; ++r) {
    for (const auto& [h, n] : t.Take()) total += n;
  }
  for (auto& w : writers) w.join();
  // After the join this last take collects the rest, for 4 * 2000 * 3 = 24000 in all.
  for (const auto& [h, n] : t.Take()) total += n;
  EXPECT_EQ(total, uint64_t{kThreads} * kUnits * 3);
}

}  // namespace
}  // namespace rdz::delivery
