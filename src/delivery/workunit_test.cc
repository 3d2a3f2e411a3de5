#include "delivery/workunit.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace rdz::delivery {
namespace {

using api::HostMetrics;
using api::MetricSeries;

// A HostMetrics of `n` one-point series starting at `start`.
HostMetrics hostMetrics(uint64_t host, size_t n, uint32_t start) {
  // Equal arguments build equal values, which lets the tests rebuild an expected list instead of
  // keeping a copy.
  HostMetrics hm{host, {}};
  for (size_t i = 0; i < n; ++i) hm.Metrics.push_back(MetricSeries{"m" + std::to_string(i), start, {{1, 2.5}}});
  return hm;
}

// Packs to the JSON text (no compression needed to test the unit itself).
Result<std::string> jsonPacker(const std::vector<HostMetrics>& list) { return api::ToJson(list); }
Result<std::vector<HostMetrics>> jsonUnpacker(std::string_view b) { return api::DecodeSeriesJson(b); }

TEST(PendingUnit, PackDescribesContentAndFreezesTheUnit) {
  auto unit = NewPendingUnit({hostMetrics(42, 3, 1'000'000'020)});
  EXPECT_FALSE(unit.IsPacked());
  EXPECT_EQ(unit.GetComment(), "");
  auto fixed = [](const std::vector<HostMetrics>& list) -> Result<std::string> {
    // Checks from inside the packer that it is handed the full list, since Pack empties the raw
    // list afterwards.
    EXPECT_EQ(list.size(), 1u);
    return std::string(512, 'x');
  };
  EXPECT_TRUE(unit.Pack(fixed).ok());
  EXPECT_TRUE(unit.IsPacked());
  EXPECT_TRUE(unit.Raw().empty());
  EXPECT_EQ(unit.GetComment(), "(host 42 has 3 MetricsSeries; 1 minutes packed to 512 bytes)");
  EXPECT_EQ(unit.GetPacked().size(), 512u);

  // A second Pack changes nothing and does not call the packer.
  bool called = false;
  auto other = [&](const std::vector<HostMetrics>&) -> Result<std::string> {
    called = true;
    return std::string("y");
  };
  EXPECT_TRUE(unit.Pack(other).ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(unit.GetPacked().size(), 512u);
  EXPECT_EQ(unit.GetComment(), "(host 42 has 3 MetricsSeries; 1 minutes packed to 512 bytes)");
}

TEST(PendingUnit, MergedGroupsShowPerHostCountsAndMinutes) {
  auto unit = NewPendingUnit({hostMetrics(7, 40, 1'000'000'020), hostMetrics(9, 2, 1'000'000'020)});
  // Host 7 comes a second time: Append keeps it as a third entry without merging, and the comment
  // alone groups it as 40+12. Its start is 60 seconds later, in the next minute, hence 2 minutes.
  unit.Append({hostMetrics(7, 12, 1'000'000'080)});
  ASSERT_EQ(unit.Raw().size(), 3u);
  ASSERT_TRUE(unit.Pack([](const auto&) -> Result<std::string> { return std::string("abc"); }).ok());
  EXPECT_EQ(unit.GetComment(),
            "(host 7 has 40+12 MetricsSeries; host 9 has 2 MetricsSeries; 2 minutes packed to 3 bytes)");
}

TEST(PendingUnit, FailedPackKeepsTheUnitRaw) {
  auto unit = NewPendingUnit({hostMetrics(1, 1, 60)});
  auto err = unit.Pack([](const auto&) -> Result<std::string> { return Err("boom"); });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "boom");
  EXPECT_FALSE(unit.IsPacked());
  EXPECT_EQ(unit.Raw(), (std::vector<HostMetrics>{hostMetrics(1, 1, 60)}));
  // The two spaces are expected: the host part ends in a space and the error part starts with one.
  EXPECT_EQ(unit.GetComment(), "(host 1 has 1 MetricsSeries;  PACK ERROR: boom)");
  // It can still grow and be packed later.
  unit.Append({hostMetrics(1, 2, 60)});
  EXPECT_TRUE(unit.Pack(jsonPacker).ok());
  // The 2 counts HostMetrics, the original and the appended one, not their three series.
  EXPECT_EQ(unit.GetRaw(jsonUnpacker).size(), 2u);
}

TEST(PendingUnit, GetRawRoundTripsAndLeavesUnitPacked) {
  std::vector<HostMetrics> list{hostMetrics(5, 2, 120), hostMetrics(6, 1, 180)};
  auto unit = NewPendingUnit(list);
  EXPECT_EQ(unit.GetRaw(), list);  // raw: no unpacker needed
  ASSERT_TRUE(unit.Pack(jsonPacker).ok());
  EXPECT_EQ(unit.GetRaw(jsonUnpacker), list);
  EXPECT_TRUE(unit.IsPacked());
  // Unpacking a second time shows that the first call left the packed bytes in place.
  EXPECT_EQ(unit.GetRaw(jsonUnpacker), list);
}

TEST(PendingUnit, MisuseRaisesFaults) {
  // Requires a Panic with exactly this message; an exception of another type is not caught here
  // and fails the test through the framework.
  auto expectPanic = [](auto f, const std::string& want) {
    try {
      f();
      ADD_FAILURE() << "no panic, wanted " << want;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), want);
    }
  };
  auto raw = NewPendingUnit({hostMetrics(1, 1, 60)});
  expectPanic([&] { (void)raw.GetPacked(); }, "GetPacked for raw unit");

  auto packed = NewPendingUnit({hostMetrics(1, 1, 60)});
  ASSERT_TRUE(packed.Pack(jsonPacker).ok());
  expectPanic([&] { packed.Append({hostMetrics(2, 1, 60)}); }, "cannot add to a packed unit");
  expectPanic([&] { (void)packed.GetRaw(); }, "GetRaw needs to unpack but no unpacker provided");
  expectPanic(
      [&] { (void)packed.GetRaw([](std::string_view) -> Result<std::vector<HostMetrics>> { return Err("bad"); }); },
      "GetRaw unpack failed: bad");
  // Neither the refused Append nor the failed unpacking changes the form of the unit.
  EXPECT_TRUE(packed.IsPacked());
}

}  // namespace
}  // namespace rdz::delivery
