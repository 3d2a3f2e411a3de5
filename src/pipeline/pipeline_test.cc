// The whole pipeline in one process on a fake clock: observations put on
// incoming come out at a scripted API transport (or in a bucket in memory),
// with the real accumulate task, dispatcher, sender, tickers and exit order.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "delivery/delivery_testing.h"
#include "testkit/chan_testing.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"
#include "testkit/transport_testing.h"

namespace rdz::pipeline {
namespace {

using namespace std::chrono_literals;
using delivery::testing::MemoryBucket;
using telemetry::Ts;
using testkit::ScriptedApi;

constexpr Ts kM0 = 1'765'792'800;  // a minute start
constexpr uint64_t kOwn = 42;
constexpr uint64_t kHost = 7;
// The threads that sleep on the clock while the pipeline waits: the shared
// ticker, the accumulate task's ticker, and the watchdogs of the dispatcher,
// the sender and the accumulate task. A step is over once all sleep again:
// a ticker still handing out its tick would otherwise be overtaken by the
// next step, and a subscriber that keeps losing ticks is closed.
constexpr size_t kSleepers = 5;

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    build();
    tasks_.Observe([this](const health::TaskStatus& st) {
      if (st.Name != "accumulate") return;
      std::lock_guard l(mu_);
      ++accumulateReports_;
      reported_.notify_all();
    });
    // Every series post is answered as scripted (200 unless told
    // otherwise) and signalled.
    answer_ = ScriptedApi::Status(200, "OK");
    api_->Then(1000, ScriptedApi::After([this] { posts_.TrySend(std::monostate{}); },
                                        [this](const net::Request& r) { return currentAnswer()(r); }));
  }

  ~PipelineTest() override {
    if (started_ && !stopped_) Stop();
  }

  // A pipeline over the fixture's clock, API, bucket, task table and state
  // file; a second one stands for the daemon started again.
  void build() {
    Services svc;
    svc.clock = clock_;
    svc.tasks = &tasks_;
    svc.logger = logger_ != nullptr ? logger_ : &log::Default();  // the process logger is captured by logs_
    svc.client = api::NewClient("token", api_);
    svc.makeBucket = delivery::testing::MakerOf(bucket_);
    svc.events = std::make_shared<agent::ApiEventClient>(svc.client);
    svc.requestStats = [client = svc.client] {
      const api::Stats st = client->GetStats();
      auto kind = st.kinds.find("metrics");
      return accumulate::RequestStats{st.requests, st.bytes, kind == st.kinds.end() ? 0 : kind->second};
    };
    svc.uptime = [this] {
      return static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock_->Monotonic() - start_).count());
    };
    Settings set;
    svc.pulse = [this](const Pulse& p) {
      std::lock_guard l(mu_);
      pulse_ = p;
    };
    set.hostId = kOwn;
    set.apiToken = "token";
    set.saveFile = dir_ / "state.dat";
    set.checkpointInterval = checkpointInterval_;
    set.dump = s3_ ? delivery::DumpSettings{"bucket", "AKID", "secret", "https://api.example/api", "token", kOwn}
                   : delivery::DumpSettings{"", "", "", "https://api.example/api", "token", kOwn};
    set.spool.dir = spoolDir_;
    set.run.Clock = clock_;
    pipe_ = std::make_unique<Pipeline>(std::move(svc), std::move(set), backlog_, Listeners{});
  }

  void Start() {
    pipe_->Start();
    started_ = true;
    stopped_ = false;
    testkit::WaitForWaiters(pipe_->incoming());
  }

  // Counters of kHost, value 1 each, stamped with the current second; waits
  // until the accumulate task has taken them.
  void Send(const std::vector<std::string>& names) {
    telemetry::Batch b;
    const Ts now = telemetry::FromTimePoint(clock_->Now());
    for (const auto& n : names) b.push_back(telemetry::Observation{kHost, n, 1, telemetry::kCounter, now, 0});
    ASSERT_TRUE(pipe_->incoming().Send(std::move(b)));
    while (pipe_->incoming().Size() > 0) std::this_thread::yield();
  }

  void AnswerWith(ScriptedApi::Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  ScriptedApi::Answer currentAnswer() {
    std::lock_guard l(mu_);
    return answer_;
  }

  // Waits until the tasks have taken what the last tick set off.
  bool Settle() {
    const auto limit = std::chrono::steady_clock::now() + 10s;  // fails a hung test
    while (!pipe_->Settled()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the pipeline did not settle";
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  // Moves the clock second by second until `done` holds or `limit` seconds
  // have passed: to .200, where the accumulate task's tick is handled (its
  // report is awaited), and on to the next whole second, the shared
  // ticker's, after which the tasks settle. Posts may lag a step behind the
  // send tick that started them: the last one is awaited.
  bool RunUntil(const std::function<bool()>& done, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      uint64_t before;
      {
        std::lock_guard l(mu_);
        before = accumulateReports_;
      }
      clock_->AwaitSleepers(kSleepers);
      clock_->Advance(200ms);
      {
        std::unique_lock l(mu_);
        if (!reported_.wait_for(l, 10s, [&] { return accumulateReports_ > before; })) {
          ADD_FAILURE() << "the accumulate task did not handle its tick";
          return false;
        }
      }
      clock_->AwaitSleepers(kSleepers);
      clock_->Advance(800ms);
      clock_->AwaitSleepers(kSleepers);
      if (!Settle()) return false;
      while (posts_.TryRecv()) {
      }
    }
    // A post started by the last send tick.
    std::optional<std::monostate> post;
    while (!done() && SelectUntil(std::chrono::steady_clock::now() + 10s, OnRecv(posts_, post)) == 0) {
    }
    return done();
  }

  // The wall time `second` seconds after kM0.
  static base::WallTime At(Ts second) { return base::WallTime(std::chrono::seconds(kM0 + second)); }
  // Runs the clock until `when` (a bound of `limit` steps).
  bool RunTo(base::WallTime when, int limit = 200) {
    return RunUntil([&] { return clock_->Now() >= when; }, limit);
  }

  // The sums of kHost's series in `list` (without its beacon).
  static std::map<std::string, double> Sums(const std::vector<api::HostMetrics>& list) {
    std::map<std::string, double> out;
    for (const auto& hm : list) {
      if (hm.Host != kHost) continue;
      for (const auto& s : hm.Metrics) {
        if (s.Name.starts_with("agents.")) continue;
        for (const auto& p : s.Points) out[s.Name] += p.Y;
      }
    }
    return out;
  }

  bool Stop() {
    agent::ExitProgress progress;
    return Stop(progress);
  }
  bool Stop(agent::ExitProgress& progress) {
    stopped_ = true;
    return pipe_->Stop(progress, std::chrono::steady_clock::now() + 5s);
  }

  // Whether one log line holds both texts.
  bool LoggedWith(const std::string& a, const std::string& b) {
    const std::string all = logs_.All();
    for (size_t at = all.find(a); at != std::string::npos; at = all.find(a, at + 1)) {
      const size_t begin = all.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
      const size_t end = all.find('\n', at);
      if (all.substr(begin, end - begin).find(b) != std::string::npos) return true;
    }
    return false;
  }

  // Whether no second of the own host's beacon reached the API twice: a unit
  // delivered twice would send its seconds again.
  bool NoBeaconSecondTwice() {
    std::map<std::pair<uint32_t, uint32_t>, int> beacons;  // (minute, second) -> points sent
    for (const auto& hm : delivery::testing::Accepted(*api_)) {
      if (hm.Host != kOwn) continue;
      for (const auto& series : hm.Metrics) {
        if (series.Name != "agents.nr_aggregator.beacon") continue;
        for (const auto& p : series.Points) ++beacons[{series.StartTs, p.X}];
      }
    }
    bool once = !beacons.empty();
    for (const auto& [second, n] : beacons) {
      if (n != 1) {
        ADD_FAILURE() << "minute " << second.first << " second " << second.second << " sent " << n << " times";
        once = false;
      }
    }
    return once;
  }

  // Spool mode: no S3 archive, a spool directory of the fixture's.
  void UseSpool() {
    s3_ = false;
    spoolDir_ = dir_ / "spool";
    build();
  }
  size_t SpoolFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(spoolDir_)) {
      n += e.path().extension() == ".unit" ? 1 : 0;
    }
    return n;
  }

  // The sums of kHost's series in the bucket's objects.
  std::map<std::string, double> ArchivedSums() {
    std::map<std::string, double> out;
    for (const auto& [key, obj] : bucket_->Objects()) {
      auto rec = delivery::testing::ReadArchiveObject(obj.data);
      EXPECT_TRUE(rec) << rec.error().message();
      if (!rec) continue;
      for (const auto& [name, sum] : Sums(rec->Metrics)) out[name] += sum;
    }
    return out;
  }

  testkit::LogCapture logs_;
  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeClock> clock_ =
      std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(kM0 + 50)));
  const base::MonoTime start_ = clock_->Monotonic();
  health::TaskTable tasks_{clock_};
  std::shared_ptr<ScriptedApi> api_ = std::make_shared<ScriptedApi>();
  std::shared_ptr<MemoryBucket> bucket_ = std::make_shared<MemoryBucket>();
  delivery::AggregatorBacklog backlog_{5, 7};
  log::Logger* logger_ = nullptr;     // the pipeline's logger; null: the process logger
  bool s3_ = true;                    // the dump options set
  std::string spoolDir_;              // empty: no spool
  uint32_t checkpointInterval_ = 10;  // of the pipelines build() makes
  std::unique_ptr<Pipeline> pipe_;
  bool started_ = false, stopped_ = false;
  std::mutex mu_;
  std::condition_variable reported_;
  uint64_t accumulateReports_ = 0;
  Pulse pulse_;  // the last one
  ScriptedApi::Answer answer_;
  Chan<std::monostate> posts_{1000};
};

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
  auto counted = [&] {
    std::vector<api::HostMetrics> all = delivery::testing::Accepted(*api_);
    std::vector<api::HostMetrics> out(all.begin(), all.begin() + long(postedBefore));
    out.insert(out.end(), all.begin() + long(postedByTheStop), all.end());
    return out;
  };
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
