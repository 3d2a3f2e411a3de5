/*
 * Exercises the vector's ordering, growth, text form and binary record, then the matrix's paired
 * tables. Most vector tests build their input with vec, which goes through AddDataPoint, and
 * compare the stored points with a list from pts. The record tests pair a round trip with a set of
 * damaged records, each of which must be refused without changing the target.
 */
#include "telemetry/vector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace rdz::telemetry {
namespace {

// Gives a braced list a type, since EXPECT_EQ cannot deduce one from bare braces.
std::vector<DataPoint> pts(std::initializer_list<DataPoint> l) { return l; }

// Host 7, name a.b and the gauge type are fixed here, and the expected text in the String test
// depends on them.
ObservationVector vec(std::initializer_list<DataPoint> l) {
  ObservationVector v(7, "a.b", kGauge);
  for (const auto& p : l) v.AddDataPoint(p.Value, p.Timestamp);
  return v;
}

// Each case starts from a fresh vector with seconds 10 and 20, so the cases do not affect one
// another. Together they reach the append, replace and insert branches.
TEST(ObservationVector, AddDataPointKeepsOrder) {
  struct Case {
    const char* what;
    double value;
    Ts ts;
    std::vector<DataPoint> want;
  } cases[] = {
      {"between", 9, 15, pts({{1, 10}, {9, 15}, {2, 20}})},
      {"replace", 9, 20, pts({{1, 10}, {9, 20}})},
      {"front", 9, 5, pts({{9, 5}, {1, 10}, {2, 20}})},
      {"append", 9, 25, pts({{1, 10}, {2, 20}, {9, 25}})},
      {"replace first", 9, 10, pts({{9, 10}, {2, 20}})},
  };
  for (const auto& c : cases) {
    auto v = vec({{1, 10}, {2, 20}});
    v.AddDataPoint(c.value, c.ts);
    EXPECT_EQ(v.Points(), c.want) << c.what;
  }
  ObservationVector empty;
  // The highest timestamp goes into an empty vector, where there is no last point to compare with.
  empty.AddDataPoint(3, 0xFFFFFFFF);
  EXPECT_EQ(empty.Points(), pts({{3, 0xFFFFFFFF}}));
}

TEST(ObservationVector, SumDataPointAndIndex) {
  auto v = vec({});
  EXPECT_EQ(v.indexOfTimestamp(20), -1);
  v.SumDataPoint(2, 20);
  v.SumDataPoint(3, 20);
  EXPECT_EQ(v.Points(), pts({{5, 20}}));
  // Second 10 is older than the stored 20, so this sum creates a point in front of it; the later
  // sum for 10 then adds to that point, giving 2.
  v.SumDataPoint(1, 10);
  v.SumDataPoint(4, 30);
  v.SumDataPoint(1, 10);
  EXPECT_EQ(v.Points(), pts({{2, 10}, {5, 20}, {4, 30}}));
  EXPECT_EQ(v.indexOfTimestamp(10), 0);
  EXPECT_EQ(v.indexOfTimestamp(20), 1);
  EXPECT_EQ(v.indexOfTimestamp(30), 2);
  // The three misses end differently: 25 stops at 20, 5 runs off the front, and 35 stops at the
  // newest point.
  EXPECT_EQ(v.indexOfTimestamp(25), -1);
  EXPECT_EQ(v.indexOfTimestamp(5), -1);
  EXPECT_EQ(v.indexOfTimestamp(35), -1);
  EXPECT_EQ(v.Sum(), 11);
  EXPECT_EQ(vec({}).Sum(), 0);
}

TEST(ObservationVector, DropFront) {
  auto v = vec({{1, 10}, {2, 20}, {3, 30}});
  v.DropFront(2);
  EXPECT_EQ(v.Points(), pts({{3, 30}}));
  // Asks for more points than the one left, which must clear the vector rather than fail.
  v.DropFront(5);
  EXPECT_TRUE(v.Empty());
}

TEST(ObservationVector, GrowthStopsAtTheCapForDenseSeriesAndStaysSmallForSparseOnes) {
  ObservationVector dense(1, "d", 'c'), sparse(1, "s", 'c');
  dense.GrowUpTo(68);
  sparse.GrowUpTo(68);
  // Even seconds leave the odd ones free for the insertion below. Capacity goes 4, 8, 16, 32, 64
  // and then 68 instead of 128.
  for (Ts t = 1; t <= 68; ++t) dense.AddDataPoint(1, t * 2);
  EXPECT_EQ(dense.Capacity(), 68u);
  // Second 3 falls between 2 and 4, hence index 1 below. The vector is full at its cap, so the
  // insertion itself has to reallocate.
  dense.AddDataPoint(2, 3);  // an insert into a full vector past the cap
  EXPECT_EQ(dense.Len(), 69u);
  EXPECT_EQ(dense.Points()[1].Timestamp, 3u);
  EXPECT_EQ(dense.Points()[1].Value, 2);
  dense.DropFront(69);
  for (Ts t = 200; t < 268; ++t) dense.AddDataPoint(1, t);
  EXPECT_GE(dense.Capacity(), 69u) << "the storage is kept after a flush";
  for (Ts t = 1; t <= 3; ++t) sparse.AddDataPoint(1, t * 10);
  // Three points fit the first reservation of 4, so the cap of 68 costs a sparse series nothing.
  EXPECT_EQ(sparse.Capacity(), 4u);
}

TEST(ObservationVector, String) {
  auto v = vec({{42, 1600000000}});
  EXPECT_EQ(v.String(), "Host 7, Name a.b, Type g\n     0 1600000000 = 42.000000\n");
  v.AddDataPoint(0.5, 1600000001);
  EXPECT_EQ(v.String(),
            "Host 7, Name a.b, Type g\n     0 1600000000 = 42.000000\n     1 1600000001 = 0.500000\n");
  // The host and the timestamp are unsigned, also past the signed range.
  auto big = vec({{1, 0xFFFFFFFF}});
  // 2^63 is the first value a signed 64-bit integer cannot hold, so signed printing would show a
  // minus sign.
  big.Host = uint64_t{1} << 63;
  EXPECT_EQ(big.String(), "Host 9223372036854775808, Name a.b, Type g\n     0 4294967295 = 1.000000\n");
}

TEST(ObservationVector, MarshalRoundTrip) {
  // Infinity equals itself, so the comparison below works; a NaN would make even a perfect copy
  // compare unequal.
  for (auto v : {vec({}), vec({{1.5, 10}, {-2, 11}, {std::numeric_limits<double>::infinity(), 0xFFFFFFFF}})}) {
    v.Host = 0xFFFFFFFFFFFFFFFF;
    // The explicit length of 8 keeps the zero byte and what follows it; without it the string
    // would end at "odd".
    v.Name = std::string("odd\0name", 8);
    v.Type = kCounter;
    auto rec = v.MarshalBinary();
    ASSERT_TRUE(rec.has_value());
    ObservationVector back;
    ASSERT_TRUE(back.UnmarshalBinary(*rec).ok());
    EXPECT_EQ(back, v);
  }
}

TEST(ObservationVector, UnmarshalRejectsBadRecordsAndKeepsState) {
  auto src = vec({{1, 10}, {2, 20}});
  std::string good = *src.MarshalBinary();
  ObservationVector orig(9, "keep.me", kCounter);
  orig.AddDataPoint(7, 70);

  // Every truncation, trailing bytes, a wrong tag.
  std::vector<std::string> bad;
  for (size_t n = 0; n < good.size(); ++n) bad.push_back(good.substr(0, n));
  bad.push_back(good + "x");
  bad.push_back("X" + good.substr(1));
  // A huge point count with no points behind it must not allocate.
  std::string hugeCount = good.substr(0, 1 + 8 + 1 + 4 + 3);
  hugeCount += std::string("\xff\xff\xff\xff", 4);
  bad.push_back(hugeCount);
  // Points out of order (swap the two points).
  std::string swapped = good;
  // Two points of 12 bytes each end the record, so the first starts 24 bytes before its end.
  size_t p0 = good.size() - 24;
  swapped.replace(p0, 12, good.substr(p0 + 12, 12));
  swapped.replace(p0 + 12, 12, good.substr(p0, 12));
  bad.push_back(swapped);
  // Two points for the same second.
  std::string dup = good;
  dup.replace(p0 + 12, 12, good.substr(p0, 12));
  bad.push_back(dup);

  for (const auto& b : bad) {
    // A fresh copy for each record, so that a change made by one bad record cannot hide or cause a
    // failure in the next.
    ObservationVector v = orig;
    EXPECT_FALSE(v.UnmarshalBinary(b).ok()) << b.size();
    EXPECT_EQ(v, orig);
  }
}

TEST(ObservationMatrix, KeysAndTypesTogether) {
  ObservationMatrix m;
  EXPECT_TRUE(m.GetObservationKeys().empty());
  m.Append({1, "a"}, kCounter, {1, 10});
  m.Append({1, "a"}, kGauge, {2, 11});  // type stays that of the first point
  m.Append({2, "a"}, kGauge, {3, 10});
  m.Set({1, "b"}, kDerivative, pts({{4, 12}}));
  EXPECT_EQ(*m.Points(ObservationKeyView{1, "a"}), pts({{1, 10}, {2, 11}}));
  EXPECT_EQ(m.TypeOf(ObservationKeyView{1, "a"}), kCounter);
  EXPECT_EQ(m.TypeOf(ObservationKeyView{1, "b"}), kDerivative);
  EXPECT_EQ(m.Points(ObservationKeyView{3, "a"}), nullptr);
  EXPECT_EQ(m.TypeOf(ObservationKeyView{3, "a"}), std::nullopt);

  auto keys = m.GetObservationKeys();
  // The matrix returns keys in no defined order, so they are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<ObservationKey>{{1, "a"}, {1, "b"}, {2, "a"}}));
  m.Erase({1, "a"});
  EXPECT_EQ(m.Size(), 2u);
  // Checks the type table too, as Size() counts the point lists alone and would miss a type left
  // behind by Erase.
  EXPECT_EQ(m.Types().size(), 2u);
}

}  // namespace
}  // namespace rdz::telemetry
