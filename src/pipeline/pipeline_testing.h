// The test fixture of the whole pipeline on a fake clock: a Pipeline over a
// scripted API, a bucket in memory, a task table and a state file of the
// fixture's, and the steps that move the clock second by second while the
// real tasks run (RunUntil, RunTo). Tests of the pipeline and of what is
// built on it (the status answer) derive from it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_testing.h"
#include "pipeline/pipeline.h"
#include "testkit/chan_testing.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"
#include "testkit/transport_testing.h"

namespace rdz::pipeline {

using namespace std::chrono_literals;
using delivery::testing::MemoryBucket;
using telemetry::Ts;
using testkit::ScriptedApi;

inline constexpr Ts kM0 = 1'765'792'800;  // a minute start
inline constexpr uint64_t kOwn = 42;
inline constexpr uint64_t kHost = 7;
// The threads that sleep on the clock while the pipeline waits: the shared
// ticker, the accumulate task's ticker, and the watchdogs of the dispatcher,
// the sender and the accumulate task. A step is over once all sleep again:
// a ticker still handing out its tick would otherwise be overtaken by the
// next step, and a subscriber that keeps losing ticks is closed.
inline constexpr size_t kSleepers = 5;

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
    set.dispatcherSteps = dispatcherSteps_;
    pipe_ = std::make_unique<Pipeline>(std::move(svc), std::move(set), backlog_, listeners_);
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

  // What the API took in a crash test: its first `before` posts (until the
  // crash) and those from post `from` on (the run after it), leaving out
  // the posts of the stop that stood in for the crash.
  std::vector<api::HostMetrics> AcceptedAroundCrash(size_t before, size_t from) const {
    std::vector<api::HostMetrics> all = delivery::testing::Accepted(*api_);
    std::vector<api::HostMetrics> out(all.begin(), all.begin() + long(before));
    out.insert(out.end(), all.begin() + long(from), all.end());
    return out;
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
  log::Logger* logger_ = nullptr;                                  // the pipeline's logger; null: the process logger
  bool s3_ = true;                                                 // the dump options set
  std::string spoolDir_;                                           // empty: no spool
  std::function<void(delivery::DispatcherStep)> dispatcherSteps_;  // of the pipelines build() makes
  uint32_t checkpointInterval_ = 10;                               // of the pipelines build() makes
  Listeners listeners_;                                            // of the pipelines build() makes
  std::unique_ptr<Pipeline> pipe_;
  bool started_ = false, stopped_ = false;
  std::mutex mu_;
  std::condition_variable reported_;
  uint64_t accumulateReports_ = 0;
  Pulse pulse_;  // the last one
  ScriptedApi::Answer answer_;
  Chan<std::monostate> posts_{1000};
};

}  // namespace rdz::pipeline
