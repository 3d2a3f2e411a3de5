// The pipeline from the listeners to packed work units, in one process:
// real UDP (text lines) and Unix-socket (binary records) listeners feed the
// accumulate task, which runs on a fake clock; the matrices it puts on
// outbound are turned into series groups and packed units with the real
// series body, and read back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "accumulate/accumulate_task.h"
#include "accumulate/task_harness_testing.h"
#include "delivery/backlog_bound.h"
#include "delivery/obs_per_host.h"
#include "api/client.h"
#include "delivery/series.h"
#include "delivery/workunit.h"
#include "ingest/binary.h"
#include "ingest/server.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::accumulate {
namespace {

using api::HostMetrics;
using api::MetricPoint;
using telemetry::Batch;
using telemetry::Observation;
using telemetry::Ts;
using namespace testing;

constexpr Ts kBase = 1'700'000'040;  // a minute start
constexpr Ts kM1 = kBase + 60;       // the minute the test looks at first
constexpr Ts kM2 = kBase + 120;
constexpr uint64_t kOwn = 100;
constexpr uint64_t kOther = 200;


Observation rec(std::string name, double v, uint8_t type) {
  Observation o;
  o.Name = std::move(name);
  o.Value = v;
  o.Type = type;
  return o;
}

// Forwards batches from the listeners to the current task's incoming queue
// and counts them, so the test knows when a datagram has been taken.
class Relay {
 public:
  ingest::Incoming wire{1024};

  Relay() : thread_([this] { run(); }) {}
  ~Relay() {
    wire.Close();
    thread_.join();
  }
  void SetTarget(AccumulateTask::Incoming* target) {
    std::lock_guard<std::mutex> l(mu_);
    target_ = target;
    cv_.notify_all();
  }
  // Waits until `n` batches in all have been forwarded, taken and added
  // (the task waits on its queue again).
  void AwaitTaken(uint64_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // fails a hung test
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (forwarded_ >= n && target_ != nullptr && target_->Size() == 0 && target_->Waiters() > 0) return;
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "batch " << n << " never arrived";
  }

 private:
  void run() {
    while (auto b = wire.Recv()) {
      AccumulateTask::Incoming* target;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return target_ != nullptr; });
        target = target_;
      }
      target->Send(std::move(*b));
      std::lock_guard<std::mutex> l(mu_);
      ++forwarded_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  AccumulateTask::Incoming* target_ = nullptr;
  uint64_t forwarded_ = 0;
  std::thread thread_;
};

class PipelineSlice : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace(log::kInfo);
    // The text listener stamps datagrams with the fake clock the task runs on.
    auto udp = ingest::UDPServer("udp", "127.0.0.1:0", clock_);
    ASSERT_TRUE(udp.has_value()) << udp.error().message();
    udp_ = std::move(*udp);
    auto ux = ingest::UnixServer(dir_ / "ipc.sock");
    ASSERT_TRUE(ux.has_value()) << ux.error().message();
    unix_ = std::move(*ux);
    udpThread_ = std::thread([this] { udp_->ReceiveMessages(relay_.wire, nullptr); });
    unixThread_ = std::thread([this] { unix_->ReceiveGobMessages(relay_.wire, nullptr); });

    udpFd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::string addr = udp_->Addr();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(udpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    unixFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    std::string path = unix_->Addr();
    std::snprintf(su.sun_path, sizeof su.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(unixFd_, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);
  }

  void TearDown() override {
    if (unixFd_ >= 0) ::close(unixFd_);
    if (udpFd_ >= 0) ::close(udpFd_);
    if (udp_) (void)udp_->Close();
    if (unix_) (void)unix_->Close();
    if (udpThread_.joinable()) udpThread_.join();
    if (unixThread_.joinable()) unixThread_.join();
    capture_.reset();
  }

  AccumulateOptions options() {
    AccumulateOptions o;
    o.hostId = kOwn;
    o.snapshotBackoff = 5;
    o.saveFile = dir_ / "aggregator.dat";
    o.expandBacklog = [this] { backlog_.Expand(); };
    o.takeObsPerHost = [this] { return perHost_.Take(); };
    o.getStats = [this] { return RequestStats{0, metricsBytes_.load(), metricsBytes_.load()}; };
    return o;
  }

  std::unique_ptr<TaskHarness> startTask() {
    // A restart resumes half a second after the previous run's last tick.
    if (started_) clock_->Advance(500ms);
    started_ = true;
    auto h = std::make_unique<TaskHarness>(options(), clock_);
    relay_.SetTarget(&h->incoming());
    h->Start();
    return h;
  }
  void stopTask(std::unique_ptr<TaskHarness>& h) {
    relay_.SetTarget(nullptr);
    h->Stop();
  }

  // One text datagram, stamped with the current second.
  void sendText(const std::string& lines) {
    ASSERT_EQ(::send(udpFd_, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
    relay_.AwaitTaken(++sent_);
  }
  // One binary message for a host and second over the Unix stream.
  void sendBin(uint64_t host, Ts ts, const std::vector<Observation>& obs) {
    std::string msg;
    ASSERT_TRUE(ingest::EncodeObservationsBin(host, ts, obs, msg).ok());
    ASSERT_EQ(::write(unixFd_, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    relay_.AwaitTaken(++sent_);
  }

  // Turns matrices into groups and packed units the way delivery does, and
  // reads every unit back: host -> name -> start -> points.
  using Delivered = std::map<uint64_t, std::map<std::string, std::map<Ts, std::vector<MetricPoint>>>>;
  Delivered deliver(const std::vector<telemetry::ObservationMatrix>& matrices) {
    Delivered out;
    uint64_t bytes = 0;
    for (const auto& m : matrices) {
      for (auto& group : delivery::buildSeries(m, limit_)) {
        auto unit = delivery::NewPendingUnit(std::move(group));
        perHost_.updateObsPerHost(unit.Raw());
        auto err = unit.Pack([&](const auto& l) { return client_->Metrics.GetSeriesCompressed(l); });
        EXPECT_TRUE(err.ok()) << unit.GetComment();
        if (!err.ok()) continue;
        bytes += unit.GetPacked().size();
        for (const auto& hm : unit.GetRaw([&](std::string_view b) { return client_->Metrics.UncompressSeries(b); })) {
          for (const auto& s : hm.Metrics) {
            auto& points = out[hm.Host][s.Name][s.StartTs];
            EXPECT_TRUE(points.empty()) << "series delivered twice: " << s.Name << " " << s.StartTs;
            points = s.Points;
          }
        }
      }
    }
    metricsBytes_ += bytes;  // as if the sender had posted the units
    return out;
  }

  std::optional<testkit::LogCapture> capture_;
  testkit::TempDir dir_;
  delivery::AggregatorBacklog backlog_{5, 7};
  const delivery::PayloadLimit limit_;
  delivery::ObsPerHost perHost_{kOwn};
  std::atomic<uint64_t> metricsBytes_{0};
  std::shared_ptr<api::Client> client_ = api::NewClient("token");
  Relay relay_;
  // The task's clock, kept across restarts; it starts 50 s into a minute.
  std::shared_ptr<testkit::FakeClock> clock_ =
      std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(kBase + 50)));
  bool started_ = false;
  std::unique_ptr<ingest::Server> udp_, unix_;
  std::thread udpThread_, unixThread_;
  int udpFd_ = -1, unixFd_ = -1;
  uint64_t sent_ = 0;
};

TEST_F(PipelineSlice, ListenersToPackedUnitsAcrossARestart) {
  auto h = startTask();

  // Minute 1. Text lines carry the second of their arrival.
  h->TickTo(kM1 + 1);
  sendText("app.req 2 c\napp.req 3 c\napp.lat 1500 t\napp.lat 500 t\napp.total 100 d\napp.g 5 g\napp.g 7 g");
  sendBin(kOther, kM1 + 1, {rec("db.q", 10, 'c'), rec("aws.partial", 3, 'g'), rec("gcp.full", 1, 'g')});
  h->Tick();  // kM1+2
  sendText("app.req 4 c\napp.g 0 g");
  sendBin(kOther, kM1 + 2, {rec("db.q", 5, 'c')});
  h->TickTo(kM1 + 4);
  sendText("app.total 160 d\napp.g 4 g");
  h->Tick();  // kM1+5
  sendText("app.total 150 d");  // a decrease: no point
  h->Tick();  // kM1+6
  sendText("app.total 170");  // the default type is a derivative
  h->TickTo(kM1 + 10);
  sendText("app.req 6 c");  // after a gap: not spread over it
  // The last second of the minute and the first of the next.
  sendBin(kOther, kM1 + 59, {rec("db.edge", 1, 'g'), rec("gcp.full", 2, 'g')});
  sendBin(kOther, kM2, {rec("db.edge", 2, 'g')});

  h->TickTo(kM2 + 4);
  EXPECT_EQ(backlog_.Len(), 5);
  h->TickTo(kM2 + 6);  // the snapshot of minute 1 went out at kM2+5
  auto got = deliver(h->Matrices());
  using P = std::vector<MetricPoint>;
  EXPECT_EQ(got[kOwn]["app.req"][kM1], (P{{1, 5}, {2, 4}, {10, 6}}));
  EXPECT_EQ(got[kOwn]["app.lat"][kM1], (P{{1, 2000}}));
  EXPECT_EQ(got[kOwn]["app.total"][kM1], (P{{4, 20}, {6, 20}}));
  EXPECT_EQ(got[kOwn]["app.g"][kM1], (P{{1, 5}, {4, 4}}));
  EXPECT_EQ(got[kOther]["db.q"][kM1], (P{{1, 10}, {2, 5}}));
  EXPECT_EQ(got[kOther]["db.edge"][kM1], (P{{59, 1}}));
  EXPECT_FALSE(got[kOther]["db.edge"].count(kM2));
  // Delayed metrics: the complete interval goes, the partial one waits, and
  // the backlog bound was raised.
  EXPECT_EQ(got[kOther]["gcp.full"][kM1], (P{{1, 1}, {59, 2}}));
  EXPECT_FALSE(got[kOther].count("aws.partial"));
  EXPECT_EQ(backlog_.Len(), 12);
  // Self-metrics: a beacon every second for the own host, and at the next
  // tick after its data for the other host; observations counted per tick.
  EXPECT_EQ(got[kOwn]["agents.nr_aggregator.beacon"][kM1].size(), 60u);
  EXPECT_EQ(got[kOther]["agents.nr_aggregator.beacon"][kM1], (P{{2, 1}, {3, 1}, {11, 1}}));
  EXPECT_EQ(got[kOwn]["agents.nr_aggregator.metrics_seen"][kM1], (P{{2, 10}, {3, 3}, {5, 2}, {6, 1}, {7, 1}, {11, 4}}));

  // The packed units' series counts split the new "metrics" bytes at the
  // next tick (kM2+7). Peek at the table and put it back.
  auto counts = perHost_.Take();
  for (const auto& [host, n] : counts) perHost_.updateObsPerHost(std::vector<delivery::HostSeriesCount>{{host, n}});
  uint64_t total = 0;
  for (const auto& [host, n] : counts) total += n;
  ASSERT_TRUE(counts.count(kOther));
  const double share = static_cast<double>(counts[kOther]) * (static_cast<double>(metricsBytes_) / total);

  // Minute 2, with a restart of the task in the middle of it.
  h->TickTo(kM2 + 10);
  sendText("app.req 3 c");
  h->Tick();  // kM2+11
  sendText("app.req 4 c\napp.total 230 d");
  h->Tick();  // kM2+12
  stopTask(h);
  EXPECT_TRUE(capture_->Has("accumulate: saved state"));

  h = startTask();
  EXPECT_TRUE(capture_->Has("loaded state"));
  EXPECT_FALSE(std::filesystem::exists(options().saveFile));
  const Ts resumed = h->LastTick();
  EXPECT_GT(resumed, kM2 + 12);
  EXPECT_TRUE(h->Matrices().empty());  // same minute: nothing flushed again
  h->TickTo(kM2 + 20);
  sendText("app.req 5 c\napp.total 250 d");
  h->TickTo(kM2 + 66);
  got = deliver(h->Matrices());
  EXPECT_EQ(got[kOwn]["app.req"][kM2], (P{{10, 3}, {11, 4}, {20, 5}}));
  EXPECT_EQ(got[kOwn]["app.total"][kM2], (P{{11, 60.0 / 65}, {20, 20.0 / 9}}));
  EXPECT_EQ(got[kOther]["db.edge"][kM2], (P{{0, 2}}));
  EXPECT_EQ(got[kOther]["agents.nr_aggregator.api.metrics.bytes_sent"][kM2],
            (P{{7, share}}));
  // One beacon for every second the two runs handled, none twice.
  const auto& beacon = got[kOwn]["agents.nr_aggregator.beacon"][kM2];
  size_t want = 13 + (kM2 + 59 - resumed + 1);
  EXPECT_EQ(beacon.size(), want);
  stopTask(h);
}

}  // namespace
}  // namespace rdz::accumulate
