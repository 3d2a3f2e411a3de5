/*
 * Checks how metric names are sorted into categories and which keys the top-N filter keeps. The
 * tests build up in steps: single names go through the category tree and the ID and dimension
 * split, then a small matrix is sorted into groups, then whole matrices run through the filter.
 * makeMatrix builds the input from a table of series, and names turns the resulting keys into a
 * set of "host:name" strings, so that no expectation depends on the order of the keys.
 */
#include "query/top_filter.h"

#include <set>

#include <gtest/gtest.h>

namespace rdz::query {
namespace {

using telemetry::DataPoint;
using telemetry::ObservationKey;
using telemetry::ObservationMatrix;

// One input series. Its rank comes from the sum of its values, so {4, 6} competes as 10.
struct Series {
  uint64_t host;
  std::string name;
  std::vector<double> values;
};

// Every series starts at the same timestamp and moves on by one per value, so two series differ
// only in host, name and values.
ObservationMatrix makeMatrix(const std::vector<Series>& series) {
  ObservationMatrix m;
  for (const auto& s : series) {
    std::vector<DataPoint> points;
    telemetry::Ts ts = 1'000'000'020;
    for (double v : s.values) points.push_back({v, ts++});
    m.Set(ObservationKey(s.host, s.name), 'g', std::move(points));
  }
  return m;
}

// The host is part of each string, which keeps the same metric name on two hosts apart ("1:..."
// and "2:...").
std::set<std::string> names(const std::vector<ObservationKey>& keys) {
  std::set<std::string> out;
  for (const auto& k : keys) out.insert(std::to_string(k.Host) + ":" + k.Name);
  return out;
}

TEST(CategoryTree, CategoryIdAndDimension) {
  const CategoryTree tree = createTree();
  struct Case {
    std::string name;
    std::string category;  // empty: no pattern matches
    std::string id, dimension;
  } cases[] = {
      {"host.queries.select1.Q1.time", "queries", "Q1", "time"},
      {"host.queries.x.Q1.rows.sent", "queries_affected_rows", "Q1", "rows.sent"},
      {"host.queries.tagged.T1.T2.count", "tags", "T1.T2", "count"},
      {"host.queries.tagged.T1.T2.rows.sent", "tags_affected_rows", "T1.T2", "rows.sent"},
      {"mysql.processlist.callers.app1.count", "processlist_callers", "app1", "count"},
      // "tagged" is taken as the literal and the walk does not come back.
      {"host.queries.tagged.Q1.time", "", "", ""},
      {"os.cpu.user", "", "", ""},
      {"host.queries.x.Q1", "", "", ""},
      {"host.queries.x.Q1.a.b.c", "", "", ""},
      {"host.queries..Q1.time", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = tree.Match(c.name);
    // Without a match there is no category to split the name by, so the case ends here.
    if (c.category.empty()) {
      EXPECT_FALSE(m.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(*m, c.category) << c.name;
    // The category found by the tree, not the expected one, goes into the split, so both steps are
    // checked as a chain.
    auto kp = NewKeyAndPattern(7, c.name, *m);
    EXPECT_EQ(kp.key, ObservationKey(7, c.name));
    EXPECT_EQ(kp.ID(), c.id) << c.name;
    EXPECT_EQ(kp.Dimension(), c.dimension) << c.name;
  }
  // Unknown categories and names too short for theirs give empty fields.
  for (auto [name, category] : {std::pair{"host.queries.x.Q1.time", "other"}, {"a.b", "queries"}}) {
    // "a.b" has only two parts, while "queries" needs parts 3 and 4.
    auto kp = NewKeyAndPattern(1, name, category);
    EXPECT_EQ(kp.ID(), "");
    EXPECT_EQ(kp.Dimension(), "");
  }
  // The affected-rows categories share the group of their plain ones, so Q1.time and Q1.rows.sent
  // stand or fall together.
  EXPECT_EQ(GroupOf("queries_affected_rows"), "queries");
  EXPECT_EQ(GroupOf("tags_affected_rows"), "tags");
  EXPECT_EQ(GroupOf("processlist_callers"), "processlist_callers");
}

TEST(Categorize, GroupsAndUnmatched) {
  auto m = makeMatrix({
      {1, "host.queries.s.Q1.time", {1}},
      {1, "host.queries.s.Q1.rows.sent", {1}},
      {2, "host.queries.tagged.A.B.count", {1}},
      {1, "os.cpu.user", {1}},
  });
  auto [groups, unmatched] = Categorize(m, createTree());
  // A category without series has no entry, hence two groups and not three. The size is checked
  // before groups[...], which would insert a missing group.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups["queries"].size(), 2u);
  ASSERT_EQ(groups["tags"].size(), 1u);
  EXPECT_EQ(groups["tags"][0].ID(), "A.B");
  EXPECT_EQ(names(unmatched), (std::set<std::string>{"1:os.cpu.user"}));
}

TEST(FilterTop, KeepsBestIdsPerDimension) {
  const CategoryTree tree = createTree();
  // In the first case the totals are A = 4 + 6 = 10, B = 30 and C = 20, so with two places A drops
  // out.
  struct Case {
    const char* what;
    // Places are counted per dimension and per series: with max 2, ID A on hosts 1 and 2 (9 and 8)
    // fills both, and B with 7 gets none.
    int64_t max;
    std::vector<Series> series;
    // In the three-dimension case A wins time (50 over 10) and B wins count (2 over 1), so both
    // IDs are selected and all six series stay.
    std::set<std::string> want;
  } cases[] = {
      {"best two of three",
       2,
       {{1, "host.queries.s.A.time", {4, 6}}, {1, "host.queries.s.B.time", {30}}, {1, "host.queries.s.C.time", {20}}},
       {"1:host.queries.s.B.time", "1:host.queries.s.C.time"}},
      {"equal totals: larger id wins",
       1,
       {{1, "host.queries.s.A.time", {10}}, {1, "host.queries.s.B.time", {10}}},
       {"1:host.queries.s.B.time"}},
      {"an id selected in one dimension brings all its series of the group",
       1,
       {{1, "host.queries.s.A.time", {50}},
        {1, "host.queries.s.B.time", {10}},
        {1, "host.queries.s.A.count", {1}},
        {1, "host.queries.s.B.count", {2}},
        {2, "host.queries.s.A.rows.sent", {1}},
        {2, "host.queries.s.B.rows.sent", {1}}},
       {"1:host.queries.s.A.time", "1:host.queries.s.A.count", "2:host.queries.s.A.rows.sent",
        "1:host.queries.s.B.count", "1:host.queries.s.B.time", "2:host.queries.s.B.rows.sent"}},
      {"same id on several hosts takes several places",
       2,
       {{1, "host.queries.s.A.time", {9}}, {2, "host.queries.s.A.time", {8}}, {1, "host.queries.s.B.time", {7}}},
       {"1:host.queries.s.A.time", "2:host.queries.s.A.time"}},
      {"ids compete only within their group",
       1,
       {{1, "host.queries.s.A.time", {1}},
        {1, "host.queries.tagged.X.Y.time", {100}},
        {1, "mysql.processlist.callers.app.time", {1000}}},
       {"1:host.queries.s.A.time", "1:host.queries.tagged.X.Y.time", "1:mysql.processlist.callers.app.time"}},
      {"non-query metrics always pass",
       1,
       {{1, "os.cpu.user", {1}}, {2, "host.queries.tagged.Q1.time", {1}}, {1, "host.queries.s.A.time", {1}},
        {1, "host.queries.s.B.time", {2}}},
       {"1:os.cpu.user", "2:host.queries.tagged.Q1.time", "1:host.queries.s.B.time"}},
      {"ties among many are broken by id, whatever the visiting order",
       3,
       {{1, "host.queries.s.Q1.time", {9}}, {1, "host.queries.s.Q2.time", {4, 5}}, {1, "host.queries.s.Q3.time", {8}},
        {1, "host.queries.s.Q4.time", {9}}, {1, "host.queries.s.Q7.time", {9}}, {1, "host.queries.s.Q0.time", {1}}},
       {"1:host.queries.s.Q2.time", "1:host.queries.s.Q4.time", "1:host.queries.s.Q7.time"}},
      {"max below 1 keeps only unmatched",
       0,
       {{1, "os.cpu.user", {1}}, {1, "host.queries.s.A.time", {1}}},
       {"1:os.cpu.user"}},
  };
  for (const auto& c : cases) {
    auto m = makeMatrix(c.series);
    EXPECT_EQ(names(FilterTop(m, tree, c.max)), c.want) << c.what;
  }
  EXPECT_TRUE(FilterTop(ObservationMatrix{}, tree, 5).empty());
}

}  // namespace
}  // namespace rdz::query
