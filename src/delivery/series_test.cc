/*
 * Checks buildSeries on small hand-made matrices: which points and keys survive, where a series
 * starts, how names are sorted and how hosts are cut into groups. The order of hosts in the result
 * isn't fixed, so the tests gather names by host or accept either order instead of expecting one
 * host first. One test also packs and unpacks a group through the API client, to show that what is
 * built can really be written as a request body.
 */
#include "delivery/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "api/client.h"
#include "delivery/workunit.h"

namespace rdz::delivery {
namespace {

using api::HostMetrics;
using api::MetricPoint;
using telemetry::DataPoint;
using telemetry::ObservationKey;
using telemetry::ObservationMatrix;

const PayloadLimit kDefaultLimit;

// host -> names of its series, concatenated over all groups in order.
std::map<uint64_t, std::vector<std::string>> namesByHost(const std::vector<SeriesGroup>& groups) {
  // Names are appended in group order, so for a host split over groups the list also shows whether
  // the order holds across the cut.
  std::map<uint64_t, std::vector<std::string>> out;
  for (const auto& g : groups) {
    for (const auto& hm : g) {
      for (const auto& s : hm.Metrics) out[hm.Host].push_back(s.Name);
    }
  }
  return out;
}

TEST(BuildSeries, StartOfMinuteAndPointFilter) {
  const double inf = std::numeric_limits<double>::infinity();
  // The first stamp, 1000000030, lies 10 s into its minute, so the start is 1000000020 and the
  // last stamp, 1000000079, gets offset 59. The value 5e-324 is the smallest positive double: it
  // must pass, as the filter asks for more than zero and not for some minimum size.
  ObservationMatrix m;
  m.Set(ObservationKey(7, "a"), 'g',
        {{3, 1'000'000'030},
         {0, 1'000'000'031},
         {-1.5, 1'000'000'032},
         {std::nan(""), 1'000'000'033},
         {5e-324, 1'000'000'034},
         {inf, 1'000'000'035},
         {-inf, 1'000'000'036},
         {2.5, 1'000'000'079}});
  // Every point left out: the series is still sent, with no points.
  m.Set(ObservationKey(7, "b"), 'c', {{0, 1'000'000'040}});
  // No points at all: skipped.
  m.Set(ObservationKey(7, "c"), 'c', {});

  auto groups = buildSeries(m, kDefaultLimit);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].size(), 1u);
  const HostMetrics& hm = groups[0][0];
  EXPECT_EQ(hm.Host, 7u);
  ASSERT_EQ(hm.Metrics.size(), 2u);
  EXPECT_EQ(hm.Metrics[0].Name, "a");
  EXPECT_EQ(hm.Metrics[0].StartTs, 1'000'000'020u);
  EXPECT_EQ(hm.Metrics[0].Points, (std::vector<MetricPoint>{{10, 3}, {14, 5e-324}, {59, 2.5}}));
  EXPECT_EQ(hm.Metrics[1].Name, "b");
  EXPECT_EQ(hm.Metrics[1].StartTs, 1'000'000'020u);
  EXPECT_TRUE(hm.Metrics[1].Points.empty());
}

// An infinite value must not make the whole unit unpackable: it is left out
// of the series, and the unit packs and unpacks with the real series body.
TEST(BuildSeries, NonFiniteValuesNeverSpoilAPayload) {
  const double inf = std::numeric_limits<double>::infinity();
  ObservationMatrix m;
  // The infinite point is left out but still sets the start: 120 is the minute, so the value 4 at
  // 121 ends up at offset 1.
  m.Set(ObservationKey(1, "bad"), 'c', {{inf, 120}, {4, 121}});
  m.Set(ObservationKey(2, "good"), 'g', {{1.25, 130}});
  auto groups = buildSeries(m, kDefaultLimit);
  ASSERT_EQ(groups.size(), 1u);

  auto client = api::NewClient("token");
  auto unit = NewPendingUnit(groups[0]);
  auto err = unit.Pack([&](const auto& list) { return client->Metrics.GetSeriesCompressed(list); });
  ASSERT_TRUE(err.ok()) << err->message();
  auto back = unit.GetRaw([&](std::string_view b) { return client->Metrics.UncompressSeries(b); });
  EXPECT_EQ(back, groups[0]);
  EXPECT_EQ(namesByHost(groups)[1], (std::vector<std::string>{"bad"}));
  // Searches for the host, as either of the two may come first in the group.
  for (const auto& hm : back) {
    if (hm.Host == 1) {
      EXPECT_EQ(hm.Metrics[0].Points, (std::vector<MetricPoint>{{1, 4}}));
    }
  }
}

TEST(BuildSeries, EmptyMatrixGivesNoGroups) {
  ObservationMatrix m;
  EXPECT_TRUE(buildSeries(m, kDefaultLimit).empty());
  // A key without points must not open a group either, or an empty request would be sent.
  m.Set(ObservationKey(1, "x"), 'g', {});
  EXPECT_TRUE(buildSeries(m, kDefaultLimit).empty());
}

TEST(BuildSeries, SortsByNameThenStart) {
  ObservationMatrix m;
  // Set out of order on purpose. Names compare byte by byte: the capital M sorts before the small
  // letters, and m.b before m.b_ because it is a prefix of it.
  for (const char* n : {"m.z", "m.a", "m.b_", "m.b", "M"}) m.Set(ObservationKey(3, n), 'g', {{1, 600}});
  auto groups = buildSeries(m, kDefaultLimit);
  EXPECT_EQ(namesByHost(groups)[3], (std::vector<std::string>{"M", "m.a", "m.b", "m.b_", "m.z"}));
}

// Cutting: with a limit of 3, hosts A (2 series) and B (3 series) fill two
// groups; whichever host comes first, every group holds at most 3 series,
// no HostMetrics is empty, and each host's series stay in name order.
TEST(BuildSeries, CutsIntoGroupsOfThePayloadLimit) {
  // The expected count is the total divided by the limit, rounded up: 5 series at limit 3 give 2
  // groups, and at limit 1 give 5. Limit 4 with 4 and 4 fills both groups exactly and must not
  // leave an empty third; limit 2 with 0 and 5 spreads one host as 2, 2 and 1.
  struct Case {
    int64_t limit;
    size_t hostsA, hostsB;
    size_t wantGroups;
  } cases[] = {{3, 2, 3, 2}, {1, 2, 3, 5}, {120000, 2, 3, 1}, {4, 4, 4, 2}, {2, 0, 5, 3}};
  for (const auto& c : cases) {
    const PayloadLimit limit(c.limit);
    ObservationMatrix m;
    std::vector<std::string> wantA, wantB;
    // The names sort in the order they are made only while the index has one digit; a10 would come
    // before a2.
    for (size_t i = 0; i < c.hostsA; ++i) {
      wantA.push_back("a" + std::to_string(i));
      m.Set(ObservationKey(1, wantA.back()), 'g', {{1, 60}});
    }
    for (size_t i = 0; i < c.hostsB; ++i) {
      wantB.push_back("b" + std::to_string(i));
      m.Set(ObservationKey(2, wantB.back()), 'g', {{1, 60}});
    }
    auto groups = buildSeries(m, limit);
    EXPECT_EQ(groups.size(), c.wantGroups) << "limit " << c.limit;
    for (const auto& g : groups) {
      int64_t n = 0;
      for (const auto& hm : g) {
        EXPECT_FALSE(hm.Metrics.empty());
        n += static_cast<int64_t>(hm.Metrics.size());
      }
      EXPECT_LE(n, c.limit);
    }
    // Every group but the last is full.
    for (size_t i = 0; i + 1 < groups.size(); ++i) {
      int64_t n = 0;
      for (const auto& hm : groups[i]) n += static_cast<int64_t>(hm.Metrics.size());
      EXPECT_EQ(n, c.limit);
    }
    auto got = namesByHost(groups);
    // For a host with no series the lookup creates an empty list, which equals the empty wantA of
    // the last case.
    EXPECT_EQ(got[1], wantA);
    EXPECT_EQ(got[2], wantB);
  }
}

TEST(BuildSeries, SpreadsAHostOverConsecutiveGroups) {
  const PayloadLimit limit(3);
  ObservationMatrix m;
  for (const char* n : {"a1", "a2"}) m.Set(ObservationKey(1, n), 'g', {{1, 60}});
  for (const char* n : {"b1", "b2", "b3"}) m.Set(ObservationKey(2, n), 'g', {{1, 60}});
  auto groups = buildSeries(m, limit);
  ASSERT_EQ(groups.size(), 2u);
  // The first host taken fills part of group 1; the other spills over.
  if (groups[0][0].Host == 1) {
    ASSERT_EQ(groups[0].size(), 2u);
    EXPECT_EQ(groups[0][1].Host, 2u);
    EXPECT_EQ(groups[0][1].Metrics.size(), 1u);
    ASSERT_EQ(groups[1].size(), 1u);
    EXPECT_EQ(groups[1][0].Metrics.size(), 2u);
    EXPECT_EQ(groups[1][0].Metrics[0].Name, "b2");
  } else {
    ASSERT_EQ(groups[0].size(), 1u);
    EXPECT_EQ(groups[0][0].Metrics.size(), 3u);
    ASSERT_EQ(groups[1].size(), 1u);
    EXPECT_EQ(groups[1][0].Host, 1u);
  }
}

TEST(BuildSeries, QueryFilterOnlyWithPositiveMaximum) {
  // The two query keys compete for the one place and B wins with the larger value, 2 against 1.
  // The CPU key isn't a query metric, so it stays without using up the maximum.
  ObservationMatrix m;
  m.Set(ObservationKey(1, "host.queries.s.A.time"), 'c', {{1, 60}});
  m.Set(ObservationKey(1, "host.queries.s.B.time"), 'c', {{2, 60}});
  m.Set(ObservationKey(1, "os.cpu.user"), 'g', {{1, 60}});
  // Both -1, the default, and 0 turn the filter off, so all three keys stay.
  for (int64_t max : {-1, 0}) EXPECT_EQ(namesByHost(buildSeries(m, kDefaultLimit, max))[1].size(), 3u) << max;
  EXPECT_EQ(namesByHost(buildSeries(m, kDefaultLimit, 1))[1],
            (std::vector<std::string>{"host.queries.s.B.time", "os.cpu.user"}));
}

}  // namespace
}  // namespace rdz::delivery
