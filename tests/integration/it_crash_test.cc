// A daemon killed outright (SIGKILL: no exit save, no shutdown flush) under
// steady traffic, and started again on the same files: it loses at most
// what came in since its last checkpoint, and delivers no point twice.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <string>

#include "programs.h"

namespace rdz::it {
namespace {

using namespace std::chrono_literals;
using testkit::ExitStatus;

constexpr int kCheckpointInterval = 10;
constexpr int kSeries = 20;   // per listener, one observation per series and second
constexpr int kSeconds = 35;  // of traffic before the kill

// Traffic on all three listeners, the kill as it ends (so at whatever
// second of the minute the test reached), a start on the same state file and
// spool: per listener, what the API took is short of what was sent by at
// most the observations of one checkpoint interval and a second, and no
// series has a point for the same second twice.
TEST(Crash, AKillLosesAtMostTheLastCheckpointInterval) {
  testkit::DaemonWorld w(Programs());
  const std::vector<std::string> flags = {"--spool-dir", w.spoolDir(), "--checkpoint-interval",
                                          std::to_string(kCheckpointInterval)};
  auto first = w.StartAndWait(44, flags);
  ASSERT_TRUE(first->WaitFor("starting on")) << first->Output();

  const std::vector<std::string> modes = {"text", "bin", "unix"};
  std::vector<std::future<int64_t>> traffic;
  for (const auto& mode : modes) {
    traffic.push_back(std::async(std::launch::async, [&w, mode] {
      return w.SendCounters(testkit::Traffic{mode, "it.crash." + mode + ".", kSeries, kSeconds, kSeries});
    }));
  }
  std::map<std::string, int64_t> sent;
  for (size_t i = 0; i < modes.size(); ++i) sent[modes[i]] = traffic[i].get();
  first->Signal(SIGKILL);
  EXPECT_EQ(ExitStatus(first->Wait()), -SIGKILL);
  const auto killedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() % std::chrono::minutes(1));

  auto second = w.StartAndWait(44, flags);
  ASSERT_TRUE(second->WaitFor("starting on")) << second->Output();
  EXPECT_TRUE(second->WaitFor("loaded state")) << second->Output();
  // Traffic after the start: once it has arrived and the spool is empty,
  // everything from before the kill that was kept has been sent too (the
  // live units go out oldest first, the spooled ones by the time the spool
  // is empty).
  EXPECT_EQ(w.SendCounters("text", "it.crash.after.", 5, 1), 5);
  auto done = [&](const std::string&) {
    return testkit::DeliveredSeries(w.recordFile(), "it.crash.after.").size() == 5 &&
           testkit::SpoolUnits(w.spoolDir()) == 0;
  };
  ASSERT_TRUE(second->WaitUntil(done, 240s)) << second->Output();

  std::cout << "killed at " << killedAt.count() / 1000.0 << " s past the minute\n";
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(sent[mode], int64_t{kSeries} * kSeconds) << "the traffic generator failed";
    const auto seconds = testkit::DeliveredSeconds(w.recordFile(), "it.crash." + mode + ".");
    double delivered = 0;
    for (const auto& [name, total] : testkit::DeliveredSeries(w.recordFile(), "it.crash." + mode + ".")) {
      delivered += total.sum;
    }
    for (const auto& [name, perSecond] : seconds) {
      for (const auto& [at, times] : perSecond) EXPECT_EQ(times, 1) << name << " second " << at;
    }
    const double lost = static_cast<double>(sent[mode]) - delivered;
    std::cout << mode << ": sent " << sent[mode] << ", delivered " << delivered << ", lost " << lost << " ("
              << lost / kSeries << " s of traffic)\n";
    EXPECT_GE(lost, 0);
    EXPECT_LE(lost, (kCheckpointInterval + 1) * kSeries);
  }
  second->Signal(SIGTERM);
  EXPECT_EQ(ExitStatus(second->Wait()), 0);
}

}  // namespace
}  // namespace rdz::it
