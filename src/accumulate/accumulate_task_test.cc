#include "accumulate/accumulate_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "accumulate/state_file.h"
#include "accumulate/task_harness_testing.h"
#include "delivery/backlog_bound.h"
#include "delivery/obs_per_host.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::accumulate {
namespace {

using telemetry::Batch;
using telemetry::DataPoint;
using telemetry::Observation;
using telemetry::Ts;
using namespace testing;

constexpr Ts kBase = 1'700'000'040;  // a minute start
constexpr uint64_t kOwn = 100;

Observation ob(uint64_t host, std::string name, double v, uint8_t type, Ts ts) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = v;
  o.Type = type;
  o.Timestamp = ts;
  return o;
}

std::optional<double> valueAt(const std::vector<DataPoint>& points, Ts t) {
  for (const auto& p : points) {
    if (p.Timestamp == t) return p.Value;
  }
  return std::nullopt;
}

class AccumulateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_.emplace(log::kInfo); }
  void TearDown() override { capture_.reset(); }

  AccumulateOptions options() {
    AccumulateOptions o;
    o.hostId = kOwn;
    o.snapshotBackoff = 5;
    o.saveFile = dir_ / "aggregator.dat";
    o.logger = &log::Default();  // captured
    return o;
  }

  std::optional<testkit::LogCapture> capture_;
  testkit::TempDir dir_;
};

TEST_F(AccumulateTaskTest, SelfMetricsSplitBytesAmongHosts) {
  struct Stats {
    std::atomic<uint64_t> requests{0}, bytes{0}, metrics{0}, drops{0}, cut{0}, full{0};
  } stats;
  delivery::ObsPerHost perHost(kOwn);
  base::ByteBudget incomingBytes(1 << 20);
  auto o = options();
  o.takeObsPerHost = [&] { return perHost.Take(); };
  o.getStats = [&] { return RequestStats{stats.requests, stats.bytes, stats.metrics}; };
  o.getLosses = [&] { return IngestLossTotals{stats.drops, stats.cut, stats.full}; };
  o.incomingBytes = &incomingBytes;
  TaskHarness h(std::move(o), At(kBase + 50));
  h.Start();

  const Ts t1 = kBase + 70;
  h.TickTo(t1 - 1);
  // Observations from the own host (as 0 and as itself) and from host 300,
  // whose bytes a listener took from the incoming bound: taking the batch
  // gives them back.
  Batch first{ob(0, "app.x", 1, 'g', t1), ob(kOwn, "app.y", 1, 'g', t1), ob(300, "app.z", 1, 'g', t1)};
  ASSERT_TRUE(incomingBytes.TryTake(first.MemoryBytes()));
  h.Send(std::move(first));
  stats.requests = 10;
  stats.bytes = 1000;
  stats.metrics = 600;
  stats.drops = 7;
  stats.cut = 2;
  stats.full = 4;
  perHost.updateObsPerHost(std::vector<delivery::HostSeriesCount>{{kOwn, 3}, {200, 9}});
  EXPECT_EQ(h.Tick(), t1);
  EXPECT_EQ(incomingBytes.Held(), 0u);  // the task has handled the batch before the tick

  // Unchanged "metrics" bytes: the table is left alone.
  perHost.updateObsPerHost(std::vector<delivery::HostSeriesCount>{{200, 4}});
  stats.drops = 10;
  h.Tick();
  EXPECT_EQ(perHost.Take().at(200), 4u);

  stats.bytes = 1100;  // 100 new bytes of other kinds
  h.Tick();
  h.TickTo(kBase + 126);  // the snapshot of minute kBase+60 went out at kBase+125
  auto ms = h.Matrices();

  // The beacon every second, once for host 300, never for host 0.
  auto beacon = PointsOf(ms, kOwn, kBeacon);
  for (Ts t = kBase + 60; t < kBase + 120; ++t) EXPECT_EQ(valueAt(beacon, t), 1.0) << t;
  EXPECT_EQ(PointsOf(ms, 300, kBeacon), (std::vector<DataPoint>{{1, t1}}));
  EXPECT_TRUE(PointsOf(ms, 0, kBeacon).empty());
  EXPECT_EQ(PointsOf(ms, kOwn, "app.x"), (std::vector<DataPoint>{{1, t1}}));

  EXPECT_EQ(PointsOf(ms, kOwn, kMetricsSeen), (std::vector<DataPoint>{{3, t1}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kReqCount), (std::vector<DataPoint>{{10, t1}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kAllReqCount), (std::vector<DataPoint>{{10, t1}}));
  // The listeners' losses as counters of the own host: what each tick added.
  EXPECT_EQ(PointsOf(ms, kOwn, kKernelDrops), (std::vector<DataPoint>{{7, t1}, {3, t1 + 1}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kTruncated), (std::vector<DataPoint>{{2, t1}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kQueueFull), (std::vector<DataPoint>{{4, t1}}));

  // 600 new metrics bytes over 12 series: 150 for the own host's 3, 450 for
  // host 200's 9; the own share joins the 400 bytes of other kinds.
  EXPECT_EQ(PointsOf(ms, 200, kAllBytesSent), (std::vector<DataPoint>{{450, t1}}));
  EXPECT_EQ(PointsOf(ms, 200, kMetricsBytesSent), (std::vector<DataPoint>{{450, t1}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kMetricsBytesSent), (std::vector<DataPoint>{{150, t1}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kTotalBytesSent), (std::vector<DataPoint>{{550, t1}, {100, t1 + 2}}));
  EXPECT_EQ(PointsOf(ms, kOwn, kAllBytesSent), (std::vector<DataPoint>{{550, t1}, {100, t1 + 2}}));
}

TEST_F(AccumulateTaskTest, SnapshotOncePerMinuteAfterBackoffAndExpandOnDelayed) {
  delivery::AggregatorBacklog backlog(5, 7);
  auto o = options();
  o.expandBacklog = [&] { backlog.Expand(); };
  TaskHarness h(std::move(o), At(kBase + 50));
  h.Start();
  h.TickTo(kBase + 61);
  h.Send({ob(7, "app.g", 5, 'g', kBase + 61), ob(7, "aws.ec2.cpu", 2, 'g', kBase + 61)});
  h.TickTo(kBase + 124);
  EXPECT_TRUE(PointsOf(h.Matrices(), 7, "app.g").empty());
  EXPECT_EQ(backlog.Len(), 5);

  h.TickTo(kBase + 126);  // kBase+125 took the snapshot of the minute
  auto ms = h.Matrices();
  EXPECT_EQ(PointsOf(ms, 7, "app.g"), (std::vector<DataPoint>{{5, kBase + 61}}));
  // The partial interval of the delayed metric stays, but was seen.
  EXPECT_TRUE(PointsOf(ms, 7, "aws.ec2.cpu").empty());
  EXPECT_EQ(backlog.Len(), 12);

  h.TickTo(kBase + 184);
  EXPECT_TRUE(h.Matrices().empty());
  h.TickTo(kBase + 186);
  EXPECT_FALSE(h.Matrices().empty());  // the next minute's self-metrics
}

TEST_F(AccumulateTaskTest, QuietTicksWarnThenErrorAndLogEachMinute) {
  TaskHarness h(options(), At(kBase + 10));
  h.Start();  // the first handled tick is quiet: Warn
  for (int i = 1; i < 120; ++i) h.Tick();
  auto words = h.Words();
  ASSERT_EQ(words.size(), 120u);
  for (size_t i = 0; i < 59; ++i) EXPECT_EQ(words[i], "Warn") << i;
  for (size_t i = 59; i < 120; ++i) EXPECT_EQ(words[i], "Error") << i;

  h.Send({ob(0, "app.x", 1, 'g', h.LastTick())});
  h.Tick();
  h.Tick();
  words = h.Words();
  EXPECT_EQ(words[120], "OK");
  EXPECT_EQ(words[121], "Warn");  // quiet again, counted from 1
  // (A tick's line is written after its report: read them once later ticks
  // have been handled.)
  EXPECT_EQ(capture_->Count("accumulate: no metrics in the past 60 seconds"), 1);
  EXPECT_EQ(capture_->Count("accumulate: no metrics in the past 120 seconds"), 1);
  EXPECT_EQ(capture_->Count("accumulate: no metrics in the past"), 2);
}

// The tick callback is what the service manager's watchdog hears: it stops
// while the task cannot go on (here the outbound queue is full and nobody
// takes from it), and comes back when it can.
TEST_F(AccumulateTaskTest, TickCallbackStopsWhileTheTaskIsStuck) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Ts, size_t>> calls;
  auto o = options();
  o.checkpointInterval = 0;
  o.onTick = [&](Ts t, size_t series) {
    std::lock_guard<std::mutex> l(mu);
    calls.emplace_back(t, series);
    cv.notify_all();
  };
  auto callCount = [&] {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  };
  TaskHarness h(std::move(o), At(kBase + 50));
  const Ts first = h.Start();
  h.Send({ob(7, "app.g", 5, 'g', kBase + 61), ob(7, "app.h", 5, 'g', kBase + 61)});
  h.TickTo(kBase + 64);
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(calls.size(), kBase + 64 - first + 1);
    EXPECT_EQ(calls.back().first, kBase + 64);
    EXPECT_GE(calls.back().second, 2u);  // the two series and the self-metrics
  }
  const size_t before = callCount();

  // The snapshot at kBase+65 cannot be handed over: the task waits on the
  // full queue while the clock runs on.
  while (h.outbound().TrySend(telemetry::ObservationMatrix{})) {
  }
  h.clock().AwaitSleepers(1);
  h.clock().Set(At(kBase + 65, 200ms));
  while (h.outbound().Waiters() == 0) std::this_thread::yield();
  for (Ts t = kBase + 66; t <= kBase + 75; ++t) {
    h.clock().AwaitSleepers(1);
    h.clock().Set(At(t, 200ms));
  }
  h.clock().AwaitSleepers(1);
  EXPECT_EQ(callCount(), before);

  // Room again: the task hands the minute over and ticks again.
  while (h.outbound().TryRecv()) {
  }
  h.clock().Set(At(kBase + 76, 200ms));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return calls.size() > before; }));
  EXPECT_GE(calls.back().first, kBase + 65);
  l.unlock();
  h.Stop();
}

TEST_F(AccumulateTaskTest, StateFileFailuresCostOnlyTheState) {
  auto o = options();
  {
    std::ofstream f(o.saveFile);
    f << "not a gzip stream";
  }
  TaskHarness h(o, At(kBase + 10));
  h.Start();
  EXPECT_TRUE(capture_->Has("error loading state:"));
  EXPECT_FALSE(std::filesystem::exists(o.saveFile));  // deleted after reading
  h.Stop();
  EXPECT_TRUE(capture_->Has("accumulate: incoming closed; saving state"));
  EXPECT_TRUE(capture_->Has("accumulate: saved state"));
  EXPECT_TRUE(std::filesystem::exists(o.saveFile));

  auto bad = options();
  bad.saveFile = dir_ / "missing/aggregator.dat";
  TaskHarness h2(bad, At(kBase + 10), "accumulate2");
  h2.Start();
  h2.Stop();
  EXPECT_TRUE(capture_->Has("os.Create() error saving state:"));
}

// Checkpoints every interval while running, each loadable; a crash (the
// task abandoned without its exit save) restarted from the last checkpoint
// delivers every observation up to it once: a crash mid-minute from the
// periodic checkpoint, a crash right after a snapshot handed its minute over
// from the checkpoint taken after that snapshot (one taken before it would
// flush the minute again).
TEST_F(AccumulateTaskTest, ACrashRestartsFromTheLastCheckpointWithoutLossOrRepeat) {
  struct Case {
    const char* name;
    Ts crash;  // seconds after kBase; 0: right after the next periodic checkpoint
  };
  for (const Case& c : {Case{"mid-minute", 0}, Case{"after the snapshot", 125}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto o = options();
    o.saveFile = dir / "aggregator.dat";
    o.checkpointInterval = 10;
    o.checkpointSliceBytes = 64;  // a slice per series: built across turns of the loop
    const std::string crashed = dir / "crashed.dat";
    std::vector<telemetry::ObservationMatrix> before, after;
    Ts crash = 0;
    {
      TaskHarness h(o, At(kBase + 50));
      h.Start();
      h.TickTo(kBase + 61);
      h.Send(Batch{ob(7, "app.g", 1, 'g', kBase + 61)});
      const uint64_t written = h.task().Checkpoints().written;
      h.TickTo(kBase + 71);
      EXPECT_EQ(h.task().Checkpoints().written, written + 1);
      {
        // Loadable, and holding what was received before it.
        Aggregator a(log::Default(), h.sharedClock());
        ASSERT_TRUE(LoadStateFile(a, o.saveFile));
        EXPECT_TRUE(a.Series().contains(telemetry::ObservationKeyView{7, "app.g"}));
      }
      h.TickTo(kBase + 95);
      h.Send(Batch{ob(7, "app.g", 1, 'g', kBase + 95)});
      const uint64_t w = h.task().Checkpoints().written;
      if (c.crash == 0) {
        while (h.task().Checkpoints().written == w) h.Tick();
      } else {
        h.TickTo(kBase + c.crash);
      }
      crash = h.LastTick();
      if (c.crash == 0) {
        ASSERT_LT(crash, kBase + 120);  // in the minute of the points
      }
      before = h.Matrices();
      std::filesystem::copy_file(o.saveFile, crashed);
      EXPECT_FALSE(std::filesystem::exists(TempPathFor(o.saveFile)));
      EXPECT_EQ(h.task().CheckpointFailures(), 0u);
    }  // (the first task's exit save goes to its own file)

    auto o2 = o;
    o2.saveFile = crashed;
    TaskHarness h2(o2, At(crash + 2), "accumulate2");
    h2.Start();
    h2.TickTo(crash + 3);
    h2.Send(Batch{ob(7, "app.g", 1, 'g', crash + 3)});
    h2.TickTo(kBase + 186);
    after = h2.Matrices();
    EXPECT_TRUE(std::filesystem::exists(crashed)) << "checkpointed again after the restart";

    std::vector<DataPoint> all = PointsOf(before, 7, "app.g");
    for (const auto& p : PointsOf(after, 7, "app.g")) all.push_back(p);
    std::sort(all.begin(), all.end(), [](const DataPoint& a, const DataPoint& b) { return a.Timestamp < b.Timestamp; });
    EXPECT_EQ(all, (std::vector<DataPoint>{{1, kBase + 61}, {1, kBase + 95}, {1, crash + 3}}));
  }
  EXPECT_EQ(capture_->Count("loaded state"), 4);  // twice here, twice by the restarts
}

// A checkpoint that cannot be written (here the save path is a directory)
// is counted, sent as a self-metric and logged once for its kind; the task
// goes on and the minutes that waited for the checkpoint still go out.
TEST_F(AccumulateTaskTest, FailedCheckpointsAreCountedAndTheTaskGoesOn) {
  auto o = options();
  std::filesystem::create_directory(o.saveFile);
  o.checkpointInterval = 5;
  TaskHarness h(o, At(kBase + 50));
  h.Start();
  h.TickTo(kBase + 61);
  h.Send(Batch{ob(7, "app.g", 1, 'g', kBase + 61)});
  h.TickTo(kBase + 126);
  EXPECT_GE(h.task().CheckpointFailures(), 12u);  // every 5 s, and after the snapshot
  EXPECT_EQ(h.task().Checkpoints().written, 0u);
  auto ms = h.Matrices();
  EXPECT_EQ(PointsOf(ms, 7, "app.g"), (std::vector<DataPoint>{{1, kBase + 61}}));
  double failures = 0;
  for (const auto& p : PointsOf(ms, kOwn, kCheckpointFailures)) failures += p.Value;
  EXPECT_GE(failures, 10);
  EXPECT_EQ(capture_->Count("accumulate: checkpoint failed (rename):"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(o.saveFile));
  EXPECT_FALSE(std::filesystem::exists(TempPathFor(o.saveFile)));
}

}  // namespace
}  // namespace rdz::accumulate
