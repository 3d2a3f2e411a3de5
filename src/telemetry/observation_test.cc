/*
 * Checks which metric names are accepted and how series keys behave in hash tables. Owned keys go
 * into the map and are found through borrowed views, which needs both key forms to hash and
 * compare alike. The same key type is then tried in a standard set and in ordering.
 */
#include "telemetry/observation.h"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace rdz::telemetry {
namespace {

TEST(ValidMetricName, Table) {
  // The embedded-zero case passes its length, 3, because a plain literal would stop at the zero
  // and become "a", a valid name.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a", true},
      {"a.b", true},
      {"a?b", true},
      {"Az09_-?.x", true},
      {"db.queries.total_time", true},
      {"", false},
      {"1a", false},
      {".a", false},
      {"_a", false},
      {"a..b", false},
      {"a.", false},
      {"ab.", false},
      {"a b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a:b", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"caf\xc3\xa9", false},
      {"a\x80", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMetricName(c.name), c.want) << '"' << c.name << '"';
}

TEST(ObservationKey, MapLookupByViewAndByKey) {
  ObservationKeyMap<int> m;
  m[ObservationKey(1, "a.b")] = 10;
  m[ObservationKey(2, "a.b")] = 20;
  std::string name = "a.b";
  auto it = m.find(ObservationKeyView{2, name});
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->second, 20);
  EXPECT_FALSE(m.contains(ObservationKeyView{3, name}));
  EXPECT_FALSE(m.contains(ObservationKeyView{1, "a.c"}));
  // try_emplace with a view builds the owned key only when inserting.
  auto [it2, inserted] = m.try_emplace(ObservationKeyView{3, name}, 30);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(it2->first, ObservationKey(3, "a.b"));
  EXPECT_EQ(m.size(), 3u);

  std::unordered_set<ObservationKey> s{{1, "x"}, {1, "x"}, {2, "x"}};
  EXPECT_EQ(s.size(), 2u);
  // Host decides before name, so (1, "z") sorts below (2, "a").
  EXPECT_LT(ObservationKey(1, "z"), ObservationKey(2, "a"));
  EXPECT_LT(ObservationKey(1, "a"), ObservationKey(1, "b"));
}

}  // namespace
}  // namespace rdz::telemetry
