/*
 * Feeds hand-written batches to an Aggregator and compares the matrices it flushes, the series it
 * keeps and the lines it logs with literal expectations. Two times matter throughout: an
 * observation's own timestamp picks its interval, while the fake clock's second during Add decides
 * how long a series counts as quiet. An early snapshot that returns nothing serves to set the
 * flush time that later snapshots are measured against.
 */
#include "accumulate/aggregator.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accumulate/alloc_count.h"
#include "accumulate/accumulate_testing.h"
#include "base/quote.h"
#include "testkit/fake_clock_testing.h"

namespace rdz::accumulate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testutil;

constexpr uint64_t kOwnHost = 42;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class AggregatorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so logger and clock must stay declared above aggr,
  // which receives both here; the reverse order of destruction also lets the logger outlive it.
  AggregatorTest() : aggr(logger, clock) {}

  void setNow(Ts t) {
    now = t;
    SetSecond(*clock, t);
  }
  // Adds one batch, received at wall-clock second `at`.
  void add(Ts at, std::vector<Observation> batch) {
    setNow(at);
    aggr.Add(batch, kOwnHost);
  }
  // Snapshot at the minute start, flushing everything before it.
  Matrices snap(Ts at) { return Flat(aggr.Snapshot(at)); }

  RecordingLogger logger;
  Ts now = At(0, 0);
  std::shared_ptr<testkit::FakeClock> clock = ClockAt(now);
  Aggregator aggr;
};

// One series fed with a batch per observation (all received at their own
// second) and flushed at 10:01:00 after a first flush at 10:00:00.
TEST_F(AggregatorTest, ConversionByType) {
  struct Case {
    std::string what;
    // The derivative case worked through: 100 primes, 160 three seconds later gives 60 / 3 = 20,
    // the fall to 150 yields no point but becomes the new base, 170 gives 20, 500 in the same
    // second is ignored, and 180 gives 180 - 170 = 10.
    std::vector<Observation> obs;
    // In the counter case 2 + 3 make 5 for one second, 4 stays 4 although ten seconds passed, and
    // -1 + 1 sums to 0, which like the -2 after it is left out of the matrix.
    std::vector<DataPoint> want;  // points delivered at 10:01:00
  } cases[] = {
      {"gauge keeps the first positive value of a second",
       {G("m", 5, At(0, 1)), G("m", 7, At(0, 1)), G("m", 0, At(0, 2)), G("m", -3, At(0, 3)), G("m", 4, At(0, 3)),
        G("m", kNaN, At(0, 4))},
       {{5, At(0, 1)}, {4, At(0, 3)}}},
      {"derivative: rates of increase; the first total primes; a repeated second is ignored",
       {D("m", 100, At(0, 1)), D("m", 160, At(0, 4)), D("m", 150, At(0, 5)), D("m", 170, At(0, 6)),
        D("m", 500, At(0, 6)), D("m", 180, At(0, 7))},
       {{20, At(0, 4)}, {20, At(0, 6)}, {10, At(0, 7)}}},
      {"counter: per-second sums, a gap does not divide the increment",
       {C("m", 2, At(0, 1)), C("m", 3, At(0, 1)), C("m", 4, At(0, 11)), C("m", -1, At(0, 12)), C("m", 1, At(0, 12)),
        C("m", -2, At(0, 13)), C("m", 6, At(0, 14))},
       {{5, At(0, 1)}, {4, At(0, 11)}, {6, At(0, 14)}}},
      {"timer behaves as a counter",
       {T("m", 1500, At(0, 1)), T("m", 500, At(0, 1)), T("m", 10, At(0, 2))},
       {{2000, At(0, 1)}, {10, At(0, 2)}}},
      {"non-finite counter values are dropped and later points still flow",
       {C("m", 1, At(0, 1)), C("m", kNaN, At(0, 2)), C("m", kInf, At(0, 2)), C("m", -kInf, At(0, 3)),
        C("m", 3, At(0, 3)), C("m", 4, At(0, 4))},
       {{1, At(0, 1)}, {3, At(0, 3)}, {4, At(0, 4)}}},
      {"a non-finite first counter value still creates the series",
       {C("m", kNaN, At(0, 1)), C("m", 2, At(0, 2))},
       {{2, At(0, 2)}}},
      {"derivative observations of a gauge series are dropped",
       {G("m", 3, At(0, 1)), D("m", 100, At(0, 2)), D("m", 200, At(0, 3)), G("m", 4, At(0, 4))},
       {{3, At(0, 1)}, {4, At(0, 4)}}},
      {"points out of arrival order are kept in time order",
       {G("m", 3, At(0, 30)), G("m", 1, At(0, 10)), G("m", 2, At(0, 20))},
       {{1, At(0, 10)}, {2, At(0, 20)}, {3, At(0, 30)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Aggregator a(logger);
    auto secondClock = ClockAt(0);
    a.SetClock(secondClock);
    ASSERT_THAT(a.Snapshot(At(0, 0)), IsEmpty());
    for (const auto& o : c.obs) {
      // Each observation arrives at its own second, so in the out-of-order case the clock runs
      // backwards as well: 30, 10, 20.
      SetSecond(*secondClock, o.Timestamp);
      a.Add(std::vector<Observation>{o}, kOwnHost);
    }
    // A series keeps the type of the observation that created it, so the gauge series that also
    // receives derivative observations is still expected as a gauge.
    const uint8_t type = c.obs.front().Type;
    EXPECT_EQ(Flat(a.Snapshot(At(1, 0))), (Matrices{{{{kOwnHost, "m"}, {type, c.want}}}}));
  }
}

TEST_F(AggregatorTest, NonFiniteCounterLoggedOncePerAggregator) {
  // Three bad values in three series give a single line, which names the first of them; the later
  // ones are dropped silently.
  add(At(0, 1), {C("a", kNaN, At(0, 1)), C("b", kInf, At(0, 1)), T("c", kNaN, At(0, 1))});
  EXPECT_EQ(logger.Count("has a non-finite value"), 1);
  EXPECT_TRUE(logger.Has("metric a has a non-finite value, skipping aggregation"));
}

TEST_F(AggregatorTest, HostZeroIsTheDefaultHost) {
  // Host 0 and host 42 name the same series here, so 9 falls on a second that already holds 1 and
  // is ignored; host 7 has its own series under the same name.
  add(At(0, 1), {G("m", 1, At(0, 1), 0), G("m", 9, At(0, 1), kOwnHost), G("m", 2, At(0, 1), 7)});
  EXPECT_EQ(snap(At(1, 0)), (Matrices{{{{kOwnHost, "m"}, {'g', {{1, At(0, 1)}}}},
                                       {{7, "m"}, {'g', {{2, At(0, 1)}}}}}}));
}

TEST_F(AggregatorTest, WhenAFlushIsDue) {
  struct Case {
    std::string what;
    Ts lastFlush;  // 0: fresh aggregator
    Ts at;
    bool flushes;
  } cases[] = {
      {"fresh, not a minute start", 0, At(0, 17), false},
      {"fresh, minute start", 0, At(1, 0), true},
      {"clock went back", At(5, 0), At(4, 30), false},
      {"same minute as the last flush", At(5, 0), At(5, 40), false},
      {"next minute", At(5, 0), At(6, 0), true},
      {"later in a later minute", At(5, 0), At(7, 13), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Aggregator a(logger);
    a.SetClock(ClockAt(At(-1, 0)));
    if (c.lastFlush != 0) {
      ASSERT_THAT(a.Snapshot(c.lastFlush), IsEmpty());
    }
    // In the cases with an earlier flush this timestamp lies before LastFlush, yet it is accepted:
    // staleness is judged by the series' own LastFlushed, which is 0 for a new series.
    a.Add(std::vector<Observation>{G("m", 1, At(-1, 30))}, kOwnHost);
    // By 10:06:00 the series has been quiet for over 120 seconds, but its point is still delivered
    // because the flush comes before idle series are forgotten.
    const size_t n = a.Snapshot(c.at).size();
    EXPECT_EQ(n, c.flushes ? 1u : 0u);
    EXPECT_EQ(a.LastFlush(), c.flushes ? c.at : c.lastFlush);
  }
}

TEST_F(AggregatorTest, FlushMakesOlderObservationsStaleAndLogsOnce) {
  add(At(0, 30), {G("m", 5, At(0, 5)), G("m", 6, At(0, 30))});
  EXPECT_EQ(snap(At(1, 0)), (Matrices{{{{kOwnHost, "m"}, {'g', {{5, At(0, 5)}, {6, At(0, 30)}}}}}}));
  EXPECT_EQ(aggr.Series().at({kOwnHost, "m"}).LastFlushed, At(1, 0));
  EXPECT_TRUE(logger.Has(Sprintf("flushing observations at timestamp %d with LastFlush 0", At(1, 0))));
  EXPECT_TRUE(logger.Has("flushed 1 observation intervals"));

  // 10:00:59 and 10:00:58 lie before the first open second and are refused with one log line
  // naming the first; 10:01:00 is that second itself and is accepted.
  add(At(1, 1), {G("m", 7, At(0, 59)), G("m", 8, At(0, 58)), G("m", 9, At(1, 0))});
  EXPECT_EQ(logger.Count("is stale"), 1);
  EXPECT_TRUE(logger.Has(Sprintf("metric m is stale (ts=%d, lastFlush=%d), skipping aggregation", At(0, 59), At(1, 0))));
  // A stale observation still counts as a sign of life.
  EXPECT_EQ(aggr.Series().at({kOwnHost, "m"}).LastSeen, At(1, 1));
  EXPECT_EQ(snap(At(2, 0)), (Matrices{{{{kOwnHost, "m"}, {'g', {{9, At(1, 0)}}}}}}));
}

TEST_F(AggregatorTest, IntervalStartingAtTheSnapshotTimeStaysOpen) {
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  add(At(1, 2), {G("m", 1, At(1, 2))});
  // The series' interval starts exactly at the snapshot time: left alone.
  EXPECT_THAT(snap(At(1, 0)), IsEmpty());
  EXPECT_THAT(aggr.Series().at({kOwnHost, "m"}).Vector.Points(), ElementsAre(DataPoint{1, At(1, 2)}));
}

TEST_F(AggregatorTest, OpenIntervalIsComparedWithTheSnapshotTimeItself) {
  // LastFlush in an earlier minute; at = 10:01:01 is not an interval start,
  // so the interval starting 10:01:00 counts as past and is flushed.
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  add(At(1, 2), {G("m", 1, At(1, 2))});
  EXPECT_EQ(snap(At(1, 1)), (Matrices{{{{kOwnHost, "m"}, {'g', {{1, At(1, 2)}}}}}}));
  // The early flush closes the whole minute: seconds up to 10:01:59 are now stale for the series
  // although the clock has only reached 10:01:02.
  EXPECT_EQ(aggr.Series().at({kOwnHost, "m"}).LastFlushed, At(2, 0));
}

TEST_F(AggregatorTest, SeveralWaitingIntervalsGoOutInPassesOldestFirst) {
  ASSERT_THAT(snap(At(-3, 0)), IsEmpty());
  // A pass takes the oldest waiting interval of each series, not the same minute from each: c has
  // nothing in 09:59, so its 10:00 points share the second matrix with the 09:59 points of a and
  // b.
  add(At(0, 20), {G("a", 1, At(-2, 10)), G("a", 2, At(-1, 10)), G("a", 3, At(0, 10)), G("a", 4, At(0, 20)),
                  G("b", 5, At(-2, 30)), G("b", 6, At(-1, 30)), C("c", 7, At(-2, 0)), C("c", 8, At(0, 0)),
                  C("c", 9, At(0, 1))});
  EXPECT_EQ(snap(At(1, 0)),
            (Matrices{
                {{{kOwnHost, "a"}, {'g', {{1, At(-2, 10)}}}},
                 {{kOwnHost, "b"}, {'g', {{5, At(-2, 30)}}}},
                 {{kOwnHost, "c"}, {'c', {{7, At(-2, 0)}}}}},
                {{{kOwnHost, "a"}, {'g', {{2, At(-1, 10)}}}},
                 {{kOwnHost, "b"}, {'g', {{6, At(-1, 30)}}}},
                 {{kOwnHost, "c"}, {'c', {{8, At(0, 0)}, {9, At(0, 1)}}}}},
                {{{kOwnHost, "a"}, {'g', {{3, At(0, 10)}, {4, At(0, 20)}}}}},
            }));
  EXPECT_EQ(aggr.Series().at({kOwnHost, "a"}).LastFlushed, At(1, 0));
  EXPECT_EQ(aggr.Series().at({kOwnHost, "b"}).LastFlushed, At(0, 0));
  // The message is logged once for each pass that finds more waiting.
  EXPECT_EQ(logger.Count("more metrics remain"), 2);
  EXPECT_TRUE(logger.Has("flushed 3 observation intervals"));
}

TEST_F(AggregatorTest, WaitingIntervalHeldByItsLastPointWaitsForTheNextFlush) {
  ASSERT_THAT(snap(At(-3, 0)), IsEmpty());
  // These are the points b had in the test before, but no other series asks for a second pass
  // here, and the single point left over does not cause one.
  add(At(0, 20), {G("b", 5, At(-2, 30)), G("b", 6, At(-1, 30))});
  EXPECT_EQ(snap(At(1, 0)), (Matrices{{{{kOwnHost, "b"}, {'g', {{5, At(-2, 30)}}}}}}));
  EXPECT_EQ(aggr.Series().at({kOwnHost, "b"}).LastFlushed, At(-1, 0));
  EXPECT_EQ(snap(At(2, 0)), (Matrices{{{{kOwnHost, "b"}, {'g', {{6, At(-1, 30)}}}}}}));
}

TEST_F(AggregatorTest, MoreMessageNamesTheStoppingPoint) {
  ASSERT_THAT(snap(At(-3, 0)), IsEmpty());
  add(At(0, 20), {G("a", 1, At(-2, 10)), G("a", 2, At(-2, 11)), G("a", 3, At(-1, 10)), G("a", 4, At(0, 20))});
  snap(At(1, 0));
  // The pass took points 0 and 1. ix=2 is the index of the first point left, whose time is
  // startTs, and len=3 is the index of the last of the four points, not their number.
  EXPECT_TRUE(logger.Has(Sprintf("more metrics remain for host=%d, a: ix=2,len=3 (currentInterval=%d, startTs=%d)",
                                 kOwnHost, At(-2, 0), At(-1, 10))));
}

TEST_F(AggregatorTest, NamesAreEscapedInLogLines) {
  // Binary names are any bytes; a line break or a control byte in one must
  // neither split a log line nor forge one.
  const std::string name = "x\nmetric y is stale\x1b[2K\xff";
  const std::string shown = R"(x\nmetric y is stale\x1b[2K\xff)";
  ASSERT_THAT(snap(At(-3, 0)), IsEmpty());
  add(At(0, 20), {G(name, 1, At(-2, 10)), G(name, 2, At(-2, 11)), G(name, 3, At(-1, 10)), G(name, 4, At(0, 20)),
                  C(name + "\r", kNaN, At(0, 20))});
  snap(At(1, 0));
  // Two passes have closed 09:58 and 09:59 while the lone 10:00:20 point waits, so the stale line
  // reports 10:00:00 as the bound, not the snapshot time.
  add(At(1, 1), {G(name, 7, At(-2, 30))});
  EXPECT_TRUE(logger.Has("metric " + shown + "\\r has a non-finite value, skipping aggregation"));
  EXPECT_TRUE(logger.Has(Sprintf("more metrics remain for host=%d, %s: ix=2,len=3 (currentInterval=%d, startTs=%d)",
                                 kOwnHost, shown, At(-2, 0), At(-1, 10))));
  EXPECT_TRUE(logger.Has(Sprintf("metric %s is stale (ts=%d, lastFlush=%d), skipping aggregation", shown,
                                 At(-2, 30), At(0, 0))));
  for (const auto& l : logger.Lines()) EXPECT_EQ(l, Printable(l)) << l;
}

TEST_F(AggregatorTest, MatrixOfOnlyNonPositiveRatesIsStillReturned) {
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  add(At(0, 5), {C("m", -1, At(0, 5)), C("m", 1, At(0, 5))});
  // -1 + 1 sums to 0, a rate that is not delivered. The interval is still used up, so the result
  // is one matrix without entries rather than no matrix.
  EXPECT_THAT(snap(At(1, 0)), ElementsAre(IsEmpty()));
  EXPECT_TRUE(aggr.Series().at({kOwnHost, "m"}).Vector.Empty());
}

TEST_F(AggregatorTest, CounterRatesContinueAcrossFlushes) {
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  add(At(0, 59), {C("m", 2, At(0, 58)), C("m", 3, At(0, 59))});
  EXPECT_EQ(snap(At(1, 0)), (Matrices{{{{kOwnHost, "m"}, {'c', {{2, At(0, 58)}, {3, At(0, 59)}}}}}}));
  add(At(1, 1), {C("m", 4, At(1, 0)), C("m", 0, At(1, 1))});
  EXPECT_EQ(snap(At(2, 0)), (Matrices{{{{kOwnHost, "m"}, {'c', {{4, At(1, 0)}}}}}}));
  // The counter keeps its running total over the flush: 2 + 3 + 4 + 0 = 9. The 0 delivers no point
  // but still moves the deriver's time on to 10:01:01.
  const auto& s = aggr.Series().at({kOwnHost, "m"});
  EXPECT_EQ(s.Counter.Value(), 9);
  EXPECT_EQ(s.Counter.deriver(), Deriver(9, At(1, 1)));
}

TEST_F(AggregatorTest, DelayedMetrics) {
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  std::vector<Observation> partial;
  // These 31 points up to second 30 are held back, while gcp.x below goes out with two, because
  // its last one is in second 59: reaching the end of the interval counts, not the number of
  // points.
  for (int s = 0; s <= 30; ++s) partial.push_back(G("aws.ec2.cpu", s + 1, At(0, s)));
  add(At(0, 30), partial);
  add(At(0, 30), {G("gcp.x", 1, At(0, 10)), G("gcp.x", 2, At(0, 59))});

  // The complete interval goes; the partial one waits but is seen.
  EXPECT_EQ(snap(At(1, 0)), (Matrices{{{{kOwnHost, "gcp.x"}, {'g', {{1, At(0, 10)}, {2, At(0, 59)}}}}}}));
  EXPECT_TRUE(aggr.SeenDelayed());
  add(At(1, 30), {G("other", 1, At(1, 30))});
  // Only the series named other has something to deliver, at 10:02:00. The partial interval is
  // still held at 10:11:00, after 630 of the 660 seconds of quiet it needs.
  for (int m = 2; m <= 11; ++m) {
    EXPECT_EQ(snap(At(m, 0)).size(), m == 2 ? 1u : 0u) << m;
    EXPECT_TRUE(aggr.SeenDelayed()) << m;
  }
  EXPECT_FALSE(aggr.Series().contains(ObservationKey(kOwnHost, "other")));  // quiet for over 120 s
  // Quiet since 10:00:30: the partial interval goes once at reaches 10:11:30.
  Matrices got = snap(At(12, 0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at({kOwnHost, "aws.ec2.cpu"}).second.size(), partial.size());
  EXPECT_TRUE(aggr.SeenDelayed());
  EXPECT_THAT(snap(At(13, 0)), IsEmpty());
  EXPECT_FALSE(aggr.SeenDelayed());
  // Kept for 960 s of quiet.
  snap(At(16, 0));
  EXPECT_TRUE(aggr.Series().contains(ObservationKey(kOwnHost, "aws.ec2.cpu")));
  snap(At(17, 0));
  EXPECT_FALSE(aggr.Series().contains(ObservationKey(kOwnHost, "aws.ec2.cpu")));
}

TEST_F(AggregatorTest, DelayedSeriesFlushedWhenItsIntervalCompletes) {
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  add(At(0, 30), {G("aws.x", 1, At(0, 0)), G("aws.x", 2, At(0, 30))});
  EXPECT_THAT(snap(At(1, 0)), IsEmpty());
  // Second 59 arrives ten seconds after the snapshot at 10:01:00 and is not stale, because a
  // series that was held back has not been flushed and so has no closed seconds.
  add(At(1, 10), {G("aws.x", 3, At(0, 59))});
  EXPECT_EQ(snap(At(2, 0)), (Matrices{{{{kOwnHost, "aws.x"}, {'g', {{1, At(0, 0)}, {2, At(0, 30)}, {3, At(0, 59)}}}}}}));
}

TEST_F(AggregatorTest, PurgeByAge) {
  struct Case {
    std::string name;
    int quietSeconds;
    bool purged;
  } cases[] = {
      {"os.cpu", 120, false},
      {"os.cpu", 121, true},
      {"aws.ec2.cpu", 121, false},
      {"aws.ec2.cpu", 960, false},
      {"aws.ec2.cpu", 961, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " quiet " + std::to_string(c.quietSeconds));
    Aggregator a(logger);
    const Ts at = At(20, 0);
    // The clock, not the observation's timestamp, is what ages a series, so it is set back by the
    // quiet time.
    a.SetClock(ClockAt(at - c.quietSeconds));
    a.Add(std::vector<Observation>{C(c.name, 1, at - c.quietSeconds)}, kOwnHost);
    a.Snapshot(at);
    EXPECT_EQ(!a.Series().contains(ObservationKey(kOwnHost, c.name)), c.purged);
  }
}

TEST_F(AggregatorTest, FutureIntervalIsFlushedAndMakesItsSecondsStale) {
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  // The timestamp is 280 seconds ahead of the clock. The interval held open is the one starting at
  // the snapshot time, so this one is flushed at once and closes the series up to 10:06:00.
  add(At(0, 30), {G("m", 1, At(5, 10))});
  EXPECT_EQ(snap(At(1, 0)), (Matrices{{{{kOwnHost, "m"}, {'g', {{1, At(5, 10)}}}}}}));
  add(At(1, 1), {G("m", 2, At(1, 1)), G("m", 3, At(6, 0))});
  EXPECT_THAT(aggr.Series().at({kOwnHost, "m"}).Vector.Points(), ElementsAre(DataPoint{3, At(6, 0)}));
}

// Add works on a batch in chunks with records looked up ahead; the result
// must be that of adding the observations one by one, also when new series
// grow the table in the middle of a chunk and after purges left holes.
TEST_F(AggregatorTest, BatchesGiveTheSameStateAsSingleObservations) {
  Aggregator whole(logger, clock), single(logger, clock);
  std::mt19937 rng(1);
  const uint8_t types[] = {'c', 'd', 'g', 't'};
  for (int minute = 0; minute < 4; ++minute) {
    for (int sec = 0; sec < 60; sec += 7) {
      setNow(At(minute, sec));
      std::vector<Observation> batch;
      for (int i = 0; i < 300; ++i) {
        // Names from a pool that widens every minute; some repeat in a batch.
        const int id = int(rng() % (200u * (minute + 1)));
        // The type depends on the id alone, so a name keeps its type. Timestamps reach up to two
        // seconds back, which mixes repeated and late seconds, and ids divisible by 3 or 5 carry
        // host 0 and so land on the default host.
        batch.push_back(Obs(types[id % 4], "s" + std::to_string(id), double(rng() % 50), now - rng() % 3,
                            id % 3 == 0 ? 0 : uint64_t(id % 5)));
      }
      whole.Add(batch, kOwnHost);
      for (const auto& o : batch) single.Add(std::span<const Observation>(&o, 1), kOwnHost);
    }
    ASSERT_EQ(whole.Series(), single.Series());
    EXPECT_EQ(Flat(whole.Snapshot(At(minute + 1, 0))), Flat(single.Snapshot(At(minute + 1, 0))));
    // Purge a share of the series to leave deleted slots in the table.
    setNow(At(minute + 1, 0));
    EXPECT_EQ(Flat(whole.Snapshot(At(minute + 3, 0))), Flat(single.Snapshot(At(minute + 3, 0))));
  }
  EXPECT_EQ(whole.Series(), single.Series());
}

TEST_F(AggregatorTest, SeriesBeyondTheBoundsAreDroppedAndCounted) {
  aggr.MaxSeries = 4;
  aggr.MaxSeriesPerHost = 2;
  ASSERT_THAT(snap(At(0, 0)), IsEmpty());
  // Host 7 fills its share; host 0 is the own host; host 8 then meets the total.
  add(At(0, 1), {G("a", 1, At(0, 1), 7), G("b", 1, At(0, 1), 7), G("c", 1, At(0, 1), 7), G("a", 2, At(0, 2), 7),
                 D("d", 5, At(0, 1)), G("x", 1, At(0, 1), 8), G("y", 1, At(0, 1), 8), G("z", 1, At(0, 1), 9)});
  // Kept are a and b of host 7, d of the own host and x of host 8. The second a of host 7 is an
  // update, which no bound stops.
  EXPECT_EQ(aggr.Series().size(), 4u);
  EXPECT_FALSE(aggr.Series().contains(ObservationKey(7, "c")));
  EXPECT_FALSE(aggr.Series().contains(ObservationKey(8, "y")));
  // c meets the host bound; y and z meet the total, although their hosts have room. Taking the
  // count resets it.
  EXPECT_EQ(aggr.TakeSeriesLimitDrops(), 3u);
  EXPECT_EQ(aggr.TakeSeriesLimitDrops(), 0u);
  // Known series go on as before.
  add(At(0, 3), {G("b", 3, At(0, 3), 7)});
  EXPECT_EQ(aggr.TakeSeriesLimitDrops(), 0u);

  // Once idle series are purged there is room again, per host too.
  add(At(3, 0), {G("x", 1, At(3, 0), 8)});
  snap(At(3, 0));
  EXPECT_EQ(aggr.Series().size(), 1u);
  add(At(3, 1), {G("c", 1, At(3, 1), 7), G("e", 1, At(3, 1), 7), G("f", 1, At(3, 1), 7), G("y", 1, At(3, 1), 8)});
  EXPECT_EQ(aggr.Series().size(), 4u);
  EXPECT_EQ(aggr.TakeSeriesLimitDrops(), 1u);  // "f": host 7 has two again

  // A loaded state counts its hosts.
  auto saved = aggr.Save();
  ASSERT_TRUE(saved);
  Aggregator loaded(logger, clock);
  loaded.MaxSeriesPerHost = 2;
  ASSERT_EQ(loaded.Load(*saved), OkStatus());
  loaded.Add(std::vector<Observation>{G("g", 1, At(3, 2), 7), G("g", 1, At(3, 2), 9)}, kOwnHost);
  EXPECT_EQ(loaded.TakeSeriesLimitDrops(), 1u);
}

TEST_F(AggregatorTest, AddDoesNotAllocateForKnownSeries) {
  if (!testutil::AllocCounter::Available()) GTEST_SKIP() << "allocation hook unavailable in this build";
  // Fifty characters are too long for the small-string buffer of the common standard libraries, so
  // a copy of a name would show up as an allocation.
  const std::string longName(50, 'x');
  std::vector<Observation> batch = {C(longName, 1, At(0, 1)), G(longName + "g", 1, At(0, 1)),
                                    D(longName + "d", 1, At(0, 1)), D(longName + "d", 2, At(0, 2))};
  add(At(0, 2), batch);
  // Same seconds again: counters sum in place, gauges and derivatives keep
  // their first point.
  testutil::AllocCounter allocs;
  // Calls the aggregator directly: the fixture's add takes its batch by value, and that copy would
  // be counted.
  aggr.Add(batch, kOwnHost);
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace rdz::accumulate
