// The whole pipeline in one process on a fake clock: observations put on
// incoming come out at a scripted API transport (or in a bucket in memory),
// with the real accumulate task, dispatcher, sender, tickers and exit order.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "pipeline/pipeline_testing.h"
#include "testkit/chan_testing.h"

namespace rdz::pipeline {
namespace {

using namespace std::chrono_literals;

// A minute of observations is flushed after the minute, grouped into a unit
// and posted at the minute's send tick; the stop afterwards is clean.
TEST_F(PipelineTest, AFlushedMinuteReachesTheApi) {
  auto lastPulse = [&] {
    std::lock_guard l(mu_);
    return pulse_;
  };
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b", "c"});
  Send({"a"});
  ASSERT_TRUE(RunTo(At(72), 30));
  // Each tick reports the series held, and no post yet.
  EXPECT_EQ(lastPulse().second, kM0 + 71);
  EXPECT_GE(lastPulse().series, 3u);
  EXPECT_EQ(lastPulse().lastPost, 0u);
  ASSERT_TRUE(RunUntil([&] { return Sums(delivery::testing::Accepted(*api_)).size() == 3; }, 200)) << logs_.All();
  ASSERT_TRUE(RunUntil([&] { return lastPulse().lastPost != 0; }, 5));
  EXPECT_GT(lastPulse().lastPost, kM0 + 65);  // after the first snapshot
  EXPECT_LE(lastPulse().lastPost, lastPulse().second);
  EXPECT_EQ(Sums(delivery::testing::Accepted(*api_)), (std::map<std::string, double>{{"a", 2}, {"b", 1}, {"c", 1}}));
  // The post's bytes are shared among the hosts it carried, by their series:
  // kHost's share comes back in a later minute's self-metrics.
  auto sentFor = [&](uint64_t host) {
    double sum = 0;
    for (const auto& hm : delivery::testing::Accepted(*api_)) {
      if (hm.Host != host) continue;
      for (const auto& series : hm.Metrics) {
        if (series.Name != accumulate::kMetricsBytesSent) continue;
        for (const auto& p : series.Points) sum += p.Y;
      }
    }
    return sum;
  };
  ASSERT_TRUE(RunUntil([&] { return sentFor(kHost) > 0; }, 200)) << logs_.All();
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(bucket_->Objects().empty());
  const Pipeline::Degraded d = pipe_->Counters();
  EXPECT_EQ(d.retries + d.unitsArchived + d.unitsDiscarded + d.payloadHalvings + d.uploadFailures, 0u);
}

// The API down at the stop: the units still in the backlog reach the sender,
// are refused, and end in the archive rather than being lost; the stop is
// clean because nothing was discarded, and the accumulator's state is saved.
TEST_F(PipelineTest, UnitsPendingAtTheStopAreArchivedWhenTheApiFails) {
  AnswerWith(ScriptedApi::Status(503, "Service Unavailable"));
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  // Once the unit with the observations has been refused, stop.
  ASSERT_TRUE(RunUntil([&] { return logs_.Count("host 7 has 3 MetricsSeries") > 0; }, 200)) << logs_.All();
  EXPECT_TRUE(Stop()) << logs_.All();

  EXPECT_EQ(ArchivedSums(), (std::map<std::string, double>{{"a", 1}, {"b", 1}})) << logs_.All();
  EXPECT_TRUE(Sums(delivery::testing::Accepted(*api_)).empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state.dat"));
  // Counted: every refusal before the stop was a retry, and what the stop
  // could not deliver was archived, nothing discarded.
  const Pipeline::Degraded d = pipe_->Counters();
  EXPECT_EQ(d.retries, static_cast<uint64_t>(logs_.Count("will retry")));
  EXPECT_EQ(d.unitsArchived, bucket_->Objects().size());
  EXPECT_EQ(d.unitsDiscarded, 0u);
}

// Writes through to the process logger, and holds the thread that logs a
// line containing `text` until released: the way a test stops a task in
// the middle of a step.
class HoldingLogger final : public log::Logger {
 public:
  explicit HoldingLogger(std::string text) : text_(std::move(text)) {}
  void Emit(Family family, const std::string& line) override {
    log::Default().Emit(family, line);
    if (line.find(text_) == std::string::npos) return;
    held_.Close();
    (void)release_.Recv();
  }
  // Waits until a thread is held.
  void AwaitHeld() { (void)held_.Recv(); }
  void Release() { release_.Close(); }

 private:
  const std::string text_;
  Chan<std::monostate> held_{0}, release_{0};
};

// A run that starts in the first seconds of a minute, within the snapshot
// backoff, keeps those seconds open with the rest of the minute: its first
// tick does not flush them early (which would refuse the rest of the minute
// as stale).
TEST_F(PipelineTest, AStartJustAfterAMinuteBeganKeepsItsFirstSeconds) {
  clock_->Advance(11s);  // kM0+61, before any task runs
  Start();
  Send({"a"});
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a"});
  ASSERT_TRUE(RunUntil([&] { return Sums(delivery::testing::Accepted(*api_)).count("a") > 0; }, 200)) << logs_.All();
  EXPECT_EQ(Sums(delivery::testing::Accepted(*api_)), (std::map<std::string, double>{{"a", 2}})) << logs_.All();
  EXPECT_EQ(logs_.Count("is stale"), 0);
  EXPECT_TRUE(Stop());
}

// Both mends of a restart at an awkward second: a stop saves the minute
// under way; the pipeline started again loads it and goes on with it, even
// when the stop came between the end of the previous minute and its
// snapshot (the first tick then snapshots only the complete minute, not the
// seconds of the current one). The observations of both runs arrive, once,
// and no second of the own host's beacon is sent twice.
struct RestartAt {
  const char* name;
  Ts lastSend;  // seconds after kM0: one more "a" and a "c" just before the stop
  Ts stop;      // the stop, at a whole second
  Ts restart;   // the start of the second run, at a whole second
};

class RestartTest : public PipelineTest, public ::testing::WithParamInterface<RestartAt> {};

TEST_P(RestartTest, GoesOnWithTheMinuteItSaved) {
  const RestartAt& c = GetParam();
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  ASSERT_TRUE(RunTo(At(c.lastSend), 100));
  Send({"a", "c"});
  ASSERT_TRUE(RunTo(At(c.stop), 10));
  EXPECT_TRUE(Stop());
  ASSERT_TRUE(std::filesystem::exists(dir_ / "state.dat"));

  clock_->Advance(At(c.restart) - clock_->Now());  // nothing runs meanwhile
  build();
  Start();
  EXPECT_EQ(logs_.Count("loaded state"), 1) << logs_.All();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.dat"));
  ASSERT_TRUE(RunTo(At(c.restart + 1), 10));
  Send({"a"});
  const std::map<std::string, double> want{{"a", 3}, {"b", 1}, {"c", 1}};
  ASSERT_TRUE(RunUntil([&] { return Sums(delivery::testing::Accepted(*api_)) == want; }, 200)) << logs_.All();

  EXPECT_TRUE(NoBeaconSecondTwice());
  EXPECT_TRUE(Stop());
}

INSTANTIATE_TEST_SUITE_P(Pipeline, RestartTest,
                         ::testing::Values(RestartAt{"InTheMiddleOfAMinute", 72, 75, 76},
                                           RestartAt{"BeforeTheLastMinutesSnapshot", 121, 124, 126}),
                         [](const ::testing::TestParamInfo<RestartAt>& i) { return std::string(i.param.name); });

// A crash (the process killed: no exit save, the backlog lost) restarted
// from the last checkpoint: every observation up to the checkpoint reaches
// the API once, and no minute of a series is posted twice. Before the first
// delivery the periodic checkpoint holds the observations; right after the
// minute was delivered (with no periodic checkpoint since its snapshot) the
// checkpoint taken after the snapshot keeps the minute from being flushed
// again. The crash is staged by copying the state file aside; the first
// pipeline's posts after that moment do not count, and its exit save is
// replaced by the copy.
struct CrashAt {
  const char* name;
  uint32_t checkpointInterval;
  bool afterDelivery;    // else 15 s after the observations
  bool apiDown = false;  // with a spool: the crash comes while the unit is retried
};

class CrashTest : public PipelineTest, public ::testing::WithParamInterface<CrashAt> {};

TEST_P(CrashTest, RestartsFromTheLastCheckpoint) {
  const CrashAt& c = GetParam();
  checkpointInterval_ = c.checkpointInterval;
  if (c.apiDown) {
    AnswerWith(ScriptedApi::Status(503, "Service Unavailable"));
    UseSpool();
  } else {
    build();
  }
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  std::map<std::string, double> want{{"a", 1}, {"b", 1}};
  if (c.apiDown) {
    ASSERT_TRUE(RunUntil([&] { return LoggedWith("will retry", "host 7 has"); }, 200)) << logs_.All();
  } else if (c.afterDelivery) {
    ASSERT_TRUE(RunUntil([&] { return Sums(delivery::testing::Accepted(*api_)) == want; }, 200)) << logs_.All();
  } else {
    const base::WallTime later = clock_->Now() + 15s;
    ASSERT_TRUE(RunTo(later, 20));
  }
  const base::WallTime crash = clock_->Now();
  const std::filesystem::path saved = dir_ / "crashed.dat";
  std::filesystem::copy_file(dir_ / "state.dat", saved);
  // The spool as the crash leaves it (the stop below would spool what it
  // holds, which a crash does not).
  const std::filesystem::path savedSpool = dir_ / "crashed-spool";
  if (c.apiDown) std::filesystem::copy(spoolDir_, savedSpool);
  const size_t postedBefore = delivery::testing::Accepted(*api_).size();
  EXPECT_TRUE(Stop());
  const size_t postedByTheStop = delivery::testing::Accepted(*api_).size();
  std::filesystem::rename(saved, dir_ / "state.dat");
  if (c.apiDown) {
    std::filesystem::remove_all(spoolDir_);
    std::filesystem::rename(savedSpool, spoolDir_);
    AnswerWith(ScriptedApi::Status(200, "OK"));
  }

  clock_->Advance(2s);
  build();
  Start();
  EXPECT_EQ(logs_.Count("loaded state"), 1) << logs_.All();
  ASSERT_TRUE(RunTo(crash + 4s, 10));
  Send({"a", "c"});
  want = {{"a", 2}, {"b", 1}, {"c", 1}};
  // What the API took before the crash and from the second run.
  auto counted = [&] { return AcceptedAroundCrash(postedBefore, postedByTheStop); };
  ASSERT_TRUE(RunUntil([&] { return Sums(counted()) == want; }, 200)) << logs_.All();
  EXPECT_TRUE(Stop());
  EXPECT_EQ(Sums(counted()), want);

  std::map<std::pair<std::string, uint32_t>, int> minutes;  // (series, minute) -> times posted
  for (const auto& hm : counted()) {
    if (hm.Host != kHost) continue;
    for (const auto& series : hm.Metrics) ++minutes[{series.Name, series.StartTs}];
  }
  for (const auto& [key, n] : minutes) EXPECT_EQ(n, 1) << key.first << " minute " << key.second;
}

// With a spool, a crash right when the dispatcher has handled the matrix of
// a minute's snapshot: its units have their copies in the spool, but no
// checkpoint records the minute as flushed yet, and none was posted. The
// restart must deliver each observation once, whether the copies made it to
// disk (kept) or the crash came just before them (dropped from the spool as
// it was left).
class CopyWindowTest : public PipelineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyWindowTest, ACrashBetweenTheCopiesAndTheirCheckpointLosesNothing) {
  const bool copiesOnDisk = GetParam();
  const std::filesystem::path savedState = dir_ / "crashed.dat", savedSpool = dir_ / "crashed-spool";
  std::atomic<bool> captured{false};
  size_t postedBefore = 0;
  dispatcherSteps_ = [&](delivery::DispatcherStep step) {
    // The matrix of the snapshot at 120 (the clock stands at that tick).
    if (step != delivery::DispatcherStep::kMatrix || captured || clock_->Now() < At(121)) return;
    std::error_code ec;
    std::filesystem::copy_file(dir_ / "state.dat", savedState, ec);
    std::filesystem::copy(spoolDir_, savedSpool, ec);
    postedBefore = delivery::testing::Accepted(*api_).size();
    captured = true;
  };
  UseSpool();
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  ASSERT_TRUE(RunUntil([&] { return captured.load(); }, 120)) << logs_.All();
  EXPECT_TRUE(Stop());
  const size_t postedByTheStop = delivery::testing::Accepted(*api_).size();
  dispatcherSteps_ = nullptr;

  std::filesystem::remove(dir_ / "state.dat");
  std::filesystem::rename(savedState, dir_ / "state.dat");
  std::filesystem::remove_all(spoolDir_);
  std::filesystem::rename(savedSpool, spoolDir_);
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(spoolDir_)) {
    if (e.path().extension() != ".unit") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto dec = delivery::spoolfile::Decode(bytes);
    ASSERT_TRUE(dec) << dec.error().message();
    if (dec->snapshot != telemetry::FromTimePoint(At(120))) continue;
    ++copies;
    if (!copiesOnDisk) std::filesystem::remove(e.path());
  }
  EXPECT_GE(copies, 1u) << "the copies come before the matrix is reported handled";

  clock_->Advance(2s);
  build();
  Start();
  const std::map<std::string, double> want{{"a", 1}, {"b", 1}};
  auto counted = [&] { return AcceptedAroundCrash(postedBefore, postedByTheStop); };
  ASSERT_TRUE(RunUntil([&] { return Sums(counted()) == want && pipe_->spool()->Units() == 0; }, 300)) << logs_.All();
  EXPECT_TRUE(Stop());
  EXPECT_EQ(Sums(counted()), want);
  EXPECT_EQ(logs_.Count("copied after the last checkpoint"), copiesOnDisk ? static_cast<int>(copies) : 0)
      << logs_.All();
}

INSTANTIATE_TEST_SUITE_P(Pipeline, CopyWindowTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "CopiesOnDisk" : "CopiesNotYetOnDisk");
                         });

INSTANTIATE_TEST_SUITE_P(Pipeline, CrashTest,
                         ::testing::Values(CrashAt{"BeforeTheFirstDelivery", 10, false},
                                           CrashAt{"RightAfterTheMinuteWasDelivered", 60, true},
                                           CrashAt{"WhileTheApiIsDown", 10, false, true}),
                         [](const ::testing::TestParamInfo<CrashAt>& i) { return std::string(i.param.name); });

// A stop that comes while the accumulate task takes the minute's snapshot:
// the snapshot still enters the backlog and reaches the API with the
// shutdown flush, rather than meeting a dispatcher that has already closed.
TEST_F(PipelineTest, AStopDuringTheMinutesSnapshotDeliversIt) {
  const std::string snapshot = "flushing observations at timestamp " + std::to_string(kM0 + 120);
  HoldingLogger holding(snapshot);
  logger_ = &holding;
  build();
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  ASSERT_TRUE(RunTo(At(125), 100));
  clock_->AwaitSleepers(kSleepers);
  clock_->Advance(200ms);  // the snapshot tick
  holding.AwaitHeld();

  agent::ExitProgress progress;
  auto stopped = std::async(std::launch::async, [&] { return Stop(progress); });
  // The stop goes as far as it can without the accumulate task.
  while (progress.String() != "accumulateExited" && progress.String() != "oneSecTicker") std::this_thread::yield();
  holding.Release();
  EXPECT_TRUE(stopped.get()) << logs_.All();
  EXPECT_EQ(Sums(delivery::testing::Accepted(*api_)), (std::map<std::string, double>{{"a", 1}, {"b", 1}}))
      << logs_.All();
  EXPECT_TRUE(bucket_->Objects().empty());
  EXPECT_EQ(logs_.Count("archived while closing"), 0);
}

// A unit refused as too large goes to an archive upload of its own; a stop
// while that upload runs waits for it: the object is in the bucket when Stop
// returns, and the stop is clean.
TEST_F(PipelineTest, AStopWaitsForAnArchiveUploadStillRunning) {
  Chan<std::monostate> release(0);
  bucket_->OnPut([&] { (void)release.Recv(); });  // every upload is held until released
  AnswerWith(ScriptedApi::Status(413, "Payload Too Large"));
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  ASSERT_TRUE(RunUntil([&] { return LoggedWith("won't retry", "host 7 has"); }, 200)) << logs_.All();

  agent::ExitProgress progress;
  auto stopped = std::async(std::launch::async, [&] { return Stop(progress); });
  // Stop gets to the uploads and waits there.
  while (progress.String() != "archive" && stopped.wait_for(0s) == std::future_status::timeout) {
    std::this_thread::yield();
  }
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  release.Close();
  EXPECT_TRUE(stopped.get()) << logs_.All();
  EXPECT_EQ(ArchivedSums(), (std::map<std::string, double>{{"a", 1}, {"b", 1}})) << logs_.All();
}

// Refusals on the way: a unit the API refuses for a while is retried until
// it is taken; one refused as too large halves the payload limit and is
// archived; with the API down for more than ten minutes, units go to the
// archive instead of back to the backlog. Each ends exactly once, in the
// API or in the bucket, and is counted.
struct Refusal {
  const char* name;
  int status;
  const char* untilLog;  // refuse until a line with this names kHost's unit, then take
  bool archived;
};

class RefusalTest : public PipelineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, EndsInTheApiOrTheArchiveExactlyOnce) {
  const Refusal& c = GetParam();
  AnswerWith(ScriptedApi::Status(c.status, "refused"));
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  const std::map<std::string, double> want{{"a", 1}, {"b", 1}};
  // Refused until the line names kHost's unit; where the case ends in the
  // archive, until kHost's observations are there (by this case's way, whose
  // line must have come, or out of a backlog that the outage filled first:
  // which units merge and which is retried first depends on the threads'
  // timing, and kHost's self-metrics make units of their own).
  auto refused = [&] {
    if (!c.archived) return LoggedWith(c.untilLog, "host 7 has");
    if (logs_.Count(c.untilLog) == 0) return false;
    pipe_->archive().Wait();
    return ArchivedSums() == want;
  };
  ASSERT_TRUE(RunUntil(refused, 800)) << logs_.All();
  AnswerWith(ScriptedApi::Status(200, "OK"));
  std::map<std::string, double> archived;
  auto total = [&] {
    pipe_->archive().Wait();
    archived = ArchivedSums();
    std::map<std::string, double> all = Sums(delivery::testing::Accepted(*api_));
    for (const auto& [name, sum] : archived) all[name] += sum;
    return all;
  };
  ASSERT_TRUE(RunUntil([&] { return total() == want; }, 200)) << logs_.All();
  EXPECT_EQ(archived.empty(), !c.archived) << logs_.All();
  EXPECT_TRUE(Stop());
  EXPECT_EQ(total(), want);
  const Pipeline::Degraded d = pipe_->Counters();
  EXPECT_EQ(d.unitsDiscarded, 0u);
  EXPECT_EQ(d.unitsArchived, bucket_->Objects().size());
  EXPECT_EQ(d.payloadHalvings, static_cast<uint64_t>(logs_.Count("halving maxMetricsPerPayload")));
  EXPECT_EQ(d.retries, static_cast<uint64_t>(logs_.Count("will retry")));
  if (!c.archived) {
    // The retries counted before the unit went through reached the API
    // among the own host's metrics (a later minute's are still pending).
    double sent = 0;
    for (const auto& hm : delivery::testing::Accepted(*api_)) {
      if (hm.Host != kOwn) continue;
      for (const auto& series : hm.Metrics) {
        if (series.Name != kRetries) continue;
        for (const auto& p : series.Points) sent += p.Y;
      }
    }
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, static_cast<double>(d.retries));
  }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, RefusalTest,
                         ::testing::Values(Refusal{"RetriedUntilTaken", 503, "will retry", false},
                                           Refusal{"TooLarge", 413, "won't retry", true},
                                           Refusal{"DownMoreThanTenMinutes", 503, "using S3 for", true}),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// With a spool and no S3 archive, an outage of more than ten minutes: the
// units that leave the backlog, and those sent after ten minutes, are
// spooled; once the API takes posts again the spool drains one unit per
// send tick beside the live ones, and every observation arrives once.
TEST_F(PipelineTest, AnOutageIsSpooledAndEveryObservationArrivesOnce) {
  UseSpool();
  AnswerWith(ScriptedApi::Status(503, "Service Unavailable"));
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  ASSERT_TRUE(RunUntil(
      [&] { return LoggedWith("spooled sample", "host 7 has") && logs_.Has("sender(tout): spooled sample: API down"); },
      900))
      << logs_.All();
  EXPECT_FALSE(logs_.Has("discarding")) << logs_.All();
  EXPECT_GE(SpoolFiles(), 2u);

  AnswerWith(ScriptedApi::Status(200, "OK"));
  const std::map<std::string, double> want{{"a", 1}, {"b", 1}};
  ASSERT_TRUE(
      RunUntil([&] { return Sums(delivery::testing::Accepted(*api_)) == want && pipe_->spool()->Units() == 0; }, 1200))
      << logs_.All();
  EXPECT_TRUE(NoBeaconSecondTwice());
  EXPECT_TRUE(Stop()) << logs_.All();
  EXPECT_EQ(Sums(delivery::testing::Accepted(*api_)), want);
  EXPECT_EQ(SpoolFiles(), 0u);
  const Pipeline::Degraded d = pipe_->Counters();
  EXPECT_EQ(d.unitsDiscarded, 0u);
  EXPECT_EQ(d.unitsArchived, 0u);
  EXPECT_GE(d.spool.written, 2u);
  EXPECT_EQ(d.spool.sent, d.spool.written);
  EXPECT_EQ(d.spool.written, static_cast<uint64_t>(logs_.Count("spooled sample")));
  EXPECT_EQ(d.spool.sent, static_cast<uint64_t>(logs_.Count("from the spool to the API")));
  EXPECT_EQ(d.spool.droppedBound + d.spool.droppedAge + d.spool.badFiles, 0u);
}

// With a spool and no S3 archive, the API down at the stop: what the stop
// cannot deliver is spooled (a clean stop: nothing discarded); the daemon
// started again on the same spool with the API up sends it, once.
TEST_F(PipelineTest, UnitsSpooledAtTheStopArriveOnceAfterARestart) {
  UseSpool();
  AnswerWith(ScriptedApi::Status(503, "Service Unavailable"));
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  Send({"a", "b"});
  ASSERT_TRUE(RunUntil([&] { return logs_.Count("host 7 has 3 MetricsSeries") > 0; }, 200)) << logs_.All();
  EXPECT_TRUE(Stop()) << logs_.All();
  EXPECT_TRUE(LoggedWith("dispatcher(closing): spooled sample: stopping", "host 7 has")) << logs_.All();
  const uint64_t spooled = pipe_->Counters().spool.written;
  EXPECT_GE(spooled, 1u);
  EXPECT_EQ(SpoolFiles(), spooled);
  EXPECT_EQ(pipe_->Counters().unitsDiscarded, 0u);
  EXPECT_TRUE(Sums(delivery::testing::Accepted(*api_)).empty());

  AnswerWith(ScriptedApi::Status(200, "OK"));
  build();
  Start();
  const std::map<std::string, double> want{{"a", 1}, {"b", 1}};
  ASSERT_TRUE(
      RunUntil([&] { return Sums(delivery::testing::Accepted(*api_)) == want && pipe_->spool()->Units() == 0; }, 300))
      << logs_.All();
  EXPECT_TRUE(NoBeaconSecondTwice());
  EXPECT_TRUE(Stop());
  EXPECT_EQ(Sums(delivery::testing::Accepted(*api_)), want);
  EXPECT_EQ(pipe_->Counters().spool.sent, spooled);
  EXPECT_EQ(SpoolFiles(), 0u);
}

}  // namespace
}  // namespace rdz::pipeline
