// A spool at its byte bound drops its oldest units, each with a line that
// says what it held: the lines add up to what the API never gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

// Enough series for a unit of some 80 KB: the bound cannot be below 64 KiB.
constexpr int kSeries = 30000;

// The size of the largest unit file in a spool directory; 0 when there is
// none.
uintmax_t LargestUnitSize(const std::string& dir) {
  uintmax_t largest = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".unit") largest = std::max(largest, e.file_size());
  }
  return largest;
}

// A first run with the API down leaves one unit (series "a") in the spool.
// A second run, whose spool-max-bytes holds one and a half such units and
// the API still down, makes room for the next unit (series "b") by dropping
// "a" with a line; once the API is back, "b" arrives whole and "a" not at
// all, and the dropped line's points are exactly what is missing.
TEST(Spool, AtItsBoundTheOldestUnitsGo) {
  testkit::DaemonWorld w(Programs(), {"--fail-share", "1", "--fail-status", "503"});
  std::vector<std::string> flags = {"--spool-dir", w.spoolDir()};
  auto first = w.StartAndWait(46, flags);
  ASSERT_TRUE(first->WaitFor("starting on")) << first->Output();
  EXPECT_EQ(w.SendCounters(testkit::Traffic{"unix", "it.bound.a.", kSeries, 1, 200000}), kSeries);
  // The minute is flushed, copied into the spool and refused once.
  ASSERT_TRUE(first->WaitFor("will retry", 150s)) << first->Output();
  first->Signal(SIGTERM);
  ASSERT_EQ(ExitStatus(first->Wait()), 0) << first->Output();
  // The unit of "a", and before it, when the daemon's own metrics of an
  // earlier minute were still waiting, a small unit of those.
  ASSERT_GE(testkit::SpoolUnits(w.spoolDir()), 1u) << first->Output();
  const uintmax_t size = LargestUnitSize(w.spoolDir());

  flags = With(flags, "--spool-max-bytes", std::to_string(size + size / 2));
  auto second = w.StartAndWait(46, flags);
  ASSERT_TRUE(second->WaitFor("starting on")) << second->Output();
  EXPECT_EQ(w.SendCounters(testkit::Traffic{"unix", "it.bound.b.", kSeries, 1, 200000}), kSeries);
  ASSERT_TRUE(second->WaitFor("to stay within spool-max-bytes", 150s)) << second->Output();
  ASSERT_TRUE(w.SetApiFaults(R"({"fail_share":0})"));
  auto done = [&](const std::string&) {
    return testkit::DeliveredSeries(w.recordFile(), "it.bound.b.").size() == kSeries &&
           testkit::SpoolUnits(w.spoolDir()) == 0;
  };
  ASSERT_TRUE(second->WaitUntil(done, 150s)) << second->Output();
  second->Signal(SIGTERM);
  ASSERT_EQ(ExitStatus(second->Wait()), 0);

  for (const auto& [name, total] : testkit::DeliveredSeries(w.recordFile(), "it.bound.b.")) {
    EXPECT_EQ(total.sum, 1) << name;
  }
  EXPECT_TRUE(testkit::DeliveredSeries(w.recordFile(), "it.bound.a.").empty());
  // What the first run spooled ("...: spooled sample: ...: N series, M
  // points") is what the second run dropped ("spool: dropping spooled
  // sample NAME to stay within spool-max-bytes: ...: N series, M points").
  // The unit also holds the daemon's own metrics of that minute.
  auto totals = [](const std::string& out, const std::string& what) {
    const std::regex line(what + R"(.*: (\d+) series, (\d+) points)");
    std::pair<int64_t, int64_t> sum{0, 0};
    int lines = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it, ++lines) {
      sum.first += std::stoll((*it)[1]);
      sum.second += std::stoll((*it)[2]);
    }
    return std::make_pair(lines, sum);
  };
  const auto spooled = totals(first->Output(), "spooled sample: ");
  const auto dropped = totals(second->Output(), "dropping spooled sample \\S+ to stay within spool-max-bytes: ");
  EXPECT_GE(spooled.first, 1) << first->Output();
  EXPECT_EQ(dropped.first, spooled.first) << second->Output();
  EXPECT_EQ(dropped.second, spooled.second);
  EXPECT_GE(dropped.second.second, kSeries) << "every point of \"a\"";
}

}  // namespace
}  // namespace rdz::it
