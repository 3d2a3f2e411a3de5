#include "delivery/dispatcher.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "delivery/delivery_testing.h"
#include "testkit/log_testing.h"
#include "testkit/steps_testing.h"

namespace rdz::delivery {
namespace {

using api::HostMetrics;
using api::MetricSeries;
using testing::MemoryBucket;
using Step = DispatcherStep;

constexpr telemetry::Ts kMinute = 1765792800;

// One host's group of n one-point series of the minute.
SeriesGroup Group(uint64_t host, int n, telemetry::Ts minute = kMinute, const std::string& prefix = "s") {
  HostMetrics hm{host, {}};
  for (int i = 0; i < n; ++i) hm.Metrics.push_back(MetricSeries{prefix + std::to_string(i), minute, {{1, 1.0 + i}}});
  return {hm};
}

class DispatcherTest : public ::testing::Test {
 protected:
  explicit DispatcherTest(int64_t limit = kInitialMaxMetricsPerPayload) : limit_(limit) {}

  DispatcherOptions Options() {
    DispatcherOptions o;
    o.backlog = &backlog_;
    o.limit = &limit_;
    o.metrics = client_->Metrics;
    o.archive = &archive_;
    o.obsPerHost = &perHost_;
    o.observe = steps_.Hook();
    return o;
  }

  PendingUnit Packed(uint64_t host, int n, const std::string& prefix = "s") {
    auto unit = NewPendingUnit(Group(host, n, kMinute, prefix));
    EXPECT_TRUE(unit.Pack([&](const auto& l) { return client_->Metrics.GetSeriesCompressed(l); }).ok());
    return unit;
  }
  std::vector<HostMetrics> Unpacked(const PendingUnit& u) {
    return u.GetRaw([&](std::string_view b) { return client_->Metrics.UncompressSeries(b); });
  }

  // Runs the task body on a thread of its own.
  void Start() {
    task_ = std::thread([this] {
      d_.dispatcher(sendTick_, outbound_, pending_, dispatch_, retries_, closeDispatch_, *state_, &abandon_);
    });
  }
  void Tick(size_t n) {
    ASSERT_TRUE(sendTick_.Send(kMinute + static_cast<telemetry::Ts>(60 * n)));
    steps_.Await(Step::kTick, n);
  }
  void TearDown() override {
    outbound_.Close();
    retries_.Close();
    closeDispatch_.Close();
    sendTick_.Close();
    if (task_.joinable()) task_.join();
    archive_.Wait();
  }

  testkit::LogCapture logs_;
  std::shared_ptr<api::Client> client_ = api::NewClient("token", std::make_shared<testkit::ScriptedApi>());
  AggregatorBacklog backlog_{5, 7};
  PayloadLimit limit_;
  ObsPerHost perHost_{0};
  std::shared_ptr<MemoryBucket> bucket_ = std::make_shared<MemoryBucket>();
  Archive archive_{DumpSettings{"b", "k", "s", "", "", 0}, testing::MakerOf(bucket_)};
  testkit::StepRecorder<Step> steps_;
  Dispatcher d_{Options()};
  Pending pending_;

  Chan<telemetry::Ts> sendTick_{1};
  Dispatcher::Outbound outbound_{1024};
  Dispatcher::Units dispatch_{2};
  Dispatcher::Units retries_{14};
  Dispatcher::Signal closeDispatch_{0};
  Dispatcher::Signal abandon_{0};
  health::TaskTable tasks_;
  std::shared_ptr<health::State> state_ = tasks_.Start("dispatcher");
  std::thread task_;
};

TEST_F(DispatcherTest, GroupsMergeIntoTheLastUnitWhileItFits) {
  d_.queuePending(Group(1, 0), pending_);
  EXPECT_TRUE(pending_.empty());

  d_.queuePending(Group(1, 200), pending_);
  d_.queuePending(Group(2, 100), pending_);
  ASSERT_EQ(pending_.size(), 1u);
  EXPECT_FALSE(pending_.back().IsPacked());
  EXPECT_EQ(getMetricsCount(pending_.back().Raw()), 300);
  EXPECT_EQ(logs_.Count("] queuePending: appending newObservations to the last element of pending, len: "
                        "200 + 100 == 300 <= 120000"),
            1);
  EXPECT_EQ(logs_.Count("sample(s) in backlog"), 0);
}

class SmallLimitTest : public DispatcherTest {
 protected:
  SmallLimitTest() : DispatcherTest(250) {}
};

// A group that does not fit closes the last unit: it is counted per host,
// packed, and the group starts the next unit.
TEST_F(SmallLimitTest, AGroupThatDoesNotFitClosesTheLastUnit) {
  d_.queuePending(Group(1, 200), pending_);
  d_.queuePending(Group(2, 100), pending_);
  ASSERT_EQ(pending_.size(), 2u);
  EXPECT_TRUE(pending_.front().IsPacked());
  EXPECT_FALSE(pending_.back().IsPacked());
  EXPECT_EQ(logs_.Count("compressed workunit: (host 1 has 200 MetricsSeries; 1 minutes packed to"), 1);
  EXPECT_EQ(testing::Exactly(logs_, "INFO", "queuePending: 1 sample(s) in backlog"), 1);
  auto counts = perHost_.Take();
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[1], 200u);
  // A packed last unit takes no more series.
  d_.queuePending(Group(3, 250), pending_);
  d_.queuePending(Group(3, 1, kMinute, "x"), pending_);
  EXPECT_EQ(pending_.size(), 4u);
}

class OneSeriesLimitTest : public DispatcherTest {
 protected:
  OneSeriesLimitTest() : DispatcherTest(1) {}
};

// In a full backlog the oldest unit leaves for the archive and the group
// becomes the newest unit; Expand raises the room to the capacity.
TEST_F(OneSeriesLimitTest, AFullBacklogArchivesItsOldestUnit) {
  for (int i = 0; i < 5; ++i) d_.queuePending(Group(10 + i, 1), pending_);
  ASSERT_EQ(pending_.size(), 5u);
  auto oldest = Unpacked(pending_.front());
  d_.queuePending(Group(99, 1), pending_);
  ASSERT_EQ(pending_.size(), 5u);
  EXPECT_EQ(Unpacked(pending_.front())[0].Host, 11u);
  EXPECT_EQ(pending_.back().Raw()[0].Host, 99u);  // no merging into a full backlog
  EXPECT_TRUE(pending_.back().Raw().size() == 1 && !pending_.back().IsPacked());
  archive_.Wait();
  auto objects = bucket_->Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(testing::ReadArchiveObject(objects.begin()->second.data)->Metrics, oldest);
  EXPECT_EQ(logs_.Count("queuePending: sample archived (dump-"), 1);
  EXPECT_EQ(logs_.Count("queuePending: 4 sample(s) in backlog"), 1);

  backlog_.Expand();
  for (int i = 0; i < 7; ++i) d_.queuePending(Group(200 + i, 1), pending_);
  EXPECT_EQ(pending_.size(), 12u);
  d_.queuePending(Group(300, 1), pending_);
  EXPECT_EQ(pending_.size(), 12u);
  archive_.Wait();
  EXPECT_EQ(bucket_->Objects().size(), 2u);
}

TEST_F(DispatcherTest, ARetryGoesBackToTheFrontOrToTheArchive) {
  d_.pushToFront(Packed(1, 1), pending_);
  EXPECT_EQ(logs_.Count("pushToFront:"), 0);  // into an empty backlog: no line
  d_.pushToFront(Packed(2, 1), pending_);
  EXPECT_EQ(pending_.front().GetComment(), Packed(2, 1).GetComment());
  EXPECT_EQ(logs_.Count("pushToFront: 1 sample(s) in backlog"), 1);

  for (int i = 0; i < 3; ++i) pending_.push_back(Packed(3, 1));
  auto last = Packed(4, 2);
  d_.pushToFront(std::move(last), pending_);
  EXPECT_EQ(pending_.size(), 5u);
  archive_.Wait();
  ASSERT_EQ(bucket_->Objects().size(), 1u);
  EXPECT_EQ(testing::ReadArchiveObject(bucket_->Objects().begin()->second.data)->Metrics[0].Host, 4u);
  EXPECT_EQ(logs_.Count("pushToFront: sample archived (dump-"), 1);
}

// A send tick hands out the backlog oldest first without waiting; what a
// full dispatch queue cannot take goes back to the front for the next tick.
TEST_F(DispatcherTest, ATickHandsOutWhatTheDispatchQueueTakes) {
  for (int i = 1; i <= 3; ++i) pending_.push_back(Packed(i, 1));
  Start();
  Tick(1);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(logs_.Count("dispatcher: dispatch queue is full, will re-attempt observations dispatch later"), 1);
  EXPECT_EQ(logs_.Count("dispatcher: 1 samples remaining in queue after dispatch"), 1);
  ASSERT_EQ(pending_.size(), 1u);
  EXPECT_EQ(Unpacked(pending_.front())[0].Host, 3u);
  EXPECT_EQ(Unpacked(*dispatch_.TryRecv())[0].Host, 1u);
  EXPECT_EQ(Unpacked(*dispatch_.TryRecv())[0].Host, 2u);

  Tick(2);
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(Unpacked(*dispatch_.TryRecv())[0].Host, 3u);

  // A returned unit goes to the front and leaves again on the next tick.
  ASSERT_TRUE(retries_.Send(Packed(4, 1)));
  steps_.Await(Step::kRetry, 1);
  outbound_.Send(testing::Matrix(5, 2, kMinute, 1));
  steps_.Await(Step::kMatrix, 1);
  ASSERT_EQ(pending_.size(), 2u);
  Tick(3);
  EXPECT_EQ(Unpacked(*dispatch_.TryRecv())[0].Host, 4u);
  EXPECT_EQ(dispatch_.TryRecv()->Raw()[0].Host, 5u);  // raw: the sender packs it
}

TEST_F(DispatcherTest, ThreeEmptyTicksInARowAreNotOK) {
  Start();
  Tick(1);
  Tick(2);
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(logs_.Count("pending empty"), 0);
  Tick(3);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(testing::Exactly(logs_, "WARN", "dispatcher: pending empty 3 ticks in a row"), 1);
  Tick(4);
  EXPECT_EQ(testing::Exactly(logs_, "WARN", "dispatcher: pending empty 4 ticks in a row"), 1);

  outbound_.Send(testing::Matrix(1, 1, kMinute, 1));
  steps_.Await(Step::kMatrix, 1);
  Tick(5);
  EXPECT_EQ(logs_.Count("dispatcher: pending no longer empty"), 1);
  EXPECT_EQ(state_->Get(), "OK");
}

// At shutdown the backlog reaches the sender in order before the dispatch
// queue closes; what comes back afterwards, and matrices that arrive late,
// are archived, not dropped. The task leaves once the sender and the
// accumulate task have closed their queues, not on a send tick.
TEST_F(DispatcherTest, ShutdownFlushesInOrderAndArchivesLateArrivals) {
  for (int i = 1; i <= 3; ++i) pending_.push_back(Packed(i, 1));
  std::vector<uint64_t> got;
  std::thread reader([&] {
    while (auto u = dispatch_.Recv()) got.push_back(Unpacked(*u)[0].Host);
  });
  Start();
  closeDispatch_.Close();
  reader.join();  // ends when dispatch closes
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(pending_.empty());

  ASSERT_TRUE(retries_.Send(Packed(7, 2)));
  steps_.Await(Step::kRetry, 1);
  EXPECT_EQ(testing::Exactly(logs_, "WARN", "dispatcher: retry archived while closing"), 1);
  EXPECT_EQ(logs_.Count("dispatcher(closing): sample archived (dump-"), 1);
  Tick(1);  // ignored while closing

  bucket_->FailWith(Error("dumpster not configured"));
  outbound_.Send(testing::Matrix(8, 3, kMinute, 2));
  steps_.Await(Step::kMatrix, 1);
  EXPECT_EQ(testing::Exactly(logs_, "WARN", "dispatcher: newMatrix archived while closing"), 1);
  EXPECT_EQ(logs_.Count("dispatcher(closing): discarding oldest sample: upload error: dumpster not configured "
                        "[request time: "),
            1);
  EXPECT_EQ(logs_.Count("unit (host 8 has 3 MetricsSeries): 3 series, 6 points"), 1);
  EXPECT_EQ(logs_.Count("discarded"), 0);

  outbound_.Close();
  steps_.Await(Step::kOutboundClosed, 1);
  retries_.Close();
  task_.join();
  EXPECT_EQ(bucket_->Objects().size(), 1u);
}

// A shutdown flush stuck behind a sender that takes nothing ends when the
// exit gives up: what the dispatch queue could not take is written off, one
// discard line per unit with its counts, and the dispatch queue closes.
TEST_F(DispatcherTest, AnAbandonedShutdownFlushWritesOffTheRest) {
  for (int i = 1; i <= 4; ++i) pending_.push_back(Packed(i, i));
  Start();
  closeDispatch_.Close();
  steps_.Await(Step::kHandedOut, 2);  // the dispatch queue is full now
  abandon_.Close();
  steps_.Await(Step::kCloseDispatch, 1);
  EXPECT_EQ(Unpacked(*dispatch_.Recv())[0].Host, 1u);
  EXPECT_EQ(Unpacked(*dispatch_.Recv())[0].Host, 2u);
  EXPECT_FALSE(dispatch_.Recv().has_value());
  EXPECT_EQ(logs_.Count("dispatcher(closing): discarding sample: exit time limit reached unit (host 3 has 3 "
                        "MetricsSeries; 1 minutes packed to "),
            1)
      << logs_.All();
  EXPECT_EQ(logs_.Count("): 4 series, 4 points"), 1);
  EXPECT_EQ(archive_.Discards(), 2u);
  EXPECT_TRUE(pending_.empty());
}

// When the send ticks end before the shutdown flush, the backlog still goes
// to the sender.
TEST_F(DispatcherTest, TickerClosedFirstStillFlushes) {
  for (int i = 1; i <= 2; ++i) pending_.push_back(Packed(i, 1));
  Start();
  sendTick_.Close();
  steps_.Await(Step::kTickClosed, 1);
  EXPECT_EQ(testing::Exactly(logs_, "WARN", "dispatcher: ticker closed before dispatch"), 1);
  EXPECT_EQ(Unpacked(*dispatch_.Recv())[0].Host, 1u);
  EXPECT_EQ(Unpacked(*dispatch_.Recv())[0].Host, 2u);
  EXPECT_FALSE(dispatch_.Recv().has_value());
  closeDispatch_.Close();
  outbound_.Close();
  retries_.Close();
  task_.join();
}

}  // namespace
}  // namespace rdz::delivery
