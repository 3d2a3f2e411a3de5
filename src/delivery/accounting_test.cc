// Nothing lost silently: matrices go through the dispatcher and the sender
// to the API stand-in over real connections while it fails in a scripted
// pattern, with the S3 stand-in as the archive or with no archive at all.
// Every point fed in must end up in exactly one place: accepted by the API,
// in an archive object, or counted by a discard line that names its unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/client.h"
#include "delivery/delivery_testing.h"
#include "delivery/dispatcher.h"
#include "delivery/sender.h"
#include "net/dial.h"
#include "net/setup.h"
#include "testkit/log_testing.h"
#include "testkit/process_testing.h"
#include "testkit/steps_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::delivery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::StandinProcess;
using Key = std::pair<uint64_t, std::string>;

const std::vector<uint64_t> kHosts{1001, 1002, 1003};

std::string Name(DispatcherStep s) {
  static const char* names[] = {"matrix",        "outboundClosed", "retry",      "retriesClosed",
                                "closeDispatch", "tick",           "tickClosed", "handed"};
  return std::string("d:") + names[static_cast<int>(s)];
}
std::string Name(SenderStep s) {
  static const char* names[] = {"delivered", "retried", "archiving", "archived"};
  return std::string("s:") + names[static_cast<int>(s)];
}

class AccountingTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // A stalled request fails with "i/o timeout" after 2 s without a byte:
    // every read renews its deadline.
    net::NetOptions options;
    options.readWriteTimeout = 2s;
    options.uptime = +[] {
      static std::atomic<uint32_t> n{0};
      return ++n;
    };
    ASSERT_TRUE(net::NetSetup("", false, false, options).ok());
  }

  void SetUp() override {
    api_ = std::make_unique<StandinProcess>(RDZ_API_STANDIN, std::vector<std::string>{"--quiet"});
    ASSERT_GT(api_->port(), 0);
    DumpSettings dump{"", "", "", api_->url() + "/api", "token", kHosts[0]};
    if (GetParam()) {
      s3_ = std::make_unique<StandinProcess>(
          RDZ_S3_STANDIN,
          std::vector<std::string>{"--quiet", "--dir", dir_.path(), "--access-key", "AKID", "--secret-key", "secret"});
      ASSERT_GT(s3_->port(), 0);
      setenv("AWS_ENDPOINT_URL_S3", s3_->url().c_str(), 1);
      dump.bucket = "archive";
      dump.key = "AKID";
      dump.secret = "secret";
    }
    archive_ = std::make_unique<Archive>(dump, S3Buckets(net::DefaultClient()));
    client_ = api::NewClient("token", nullptr, api_->url() + "/api");

    DispatcherOptions d;
    d.backlog = &backlog_;
    d.limit = &limit_;
    d.metrics = client_->Metrics;
    d.archive = archive_.get();
    d.obsPerHost = &perHost_;
    d.observe = [this](DispatcherStep s) { steps_(Name(s)); };
    dispatcher_ = std::make_unique<Dispatcher>(d);
    SenderOptions s;
    s.metrics = client_->Metrics;
    s.limit = &limit_;
    s.archive = archive_.get();
    s.hostId = kHosts[0];
    s.uptime = [this] { return uptime_.load(); };
    s.observe = [this](SenderStep st) { steps_(Name(st)); };
    sender_ = std::make_unique<Sender>(s);

    dispatcherTask_ = std::thread([this] {
      dispatcher_->dispatcher(sendTick_, outbound_, pending_, dispatch_, retries_, closeDispatch_, *dState_);
    });
    senderTask_ = std::thread([this] {
      sender_->sender(dispatch_, retries_, events_, *sState_);
      retries_.Close();  // as start-up's task wrapper does
    });
  }

  void TearDown() override {
    closeDispatch_.Close();
    outbound_.Close();
    sendTick_.Close();
    if (senderTask_.joinable()) senderTask_.join();
    if (dispatcherTask_.joinable()) dispatcherTask_.join();
    archive_.reset();
    unsetenv("AWS_ENDPOINT_URL_S3");
    // Kept-alive connections would hold the stand-in's workers at its exit.
    net::ProcessTransport()->CloseIdleConnections();
  }

  // One snapshot of the next minute: `series` series per host with
  // `points` points each, all counted as fed.
  void Feed(int series, int points) {
    minute_ += 60;
    telemetry::ObservationMatrix m;
    for (uint64_t host : kHosts) {
      for (int i = 0; i < series; ++i) {
        std::vector<telemetry::DataPoint> p;
        for (int k = 0; k < points; ++k) p.push_back({value_++, minute_ + static_cast<telemetry::Ts>(k)});
        std::string name = "app.m" + std::to_string(i);
        fed_[{host, name}] += static_cast<uint64_t>(points);
        m.Set(telemetry::ObservationKey(host, name), 'g', std::move(p));
      }
    }
    ASSERT_TRUE(outbound_.Send(std::move(m)));
    steps_.Await("d:matrix", ++matrices_);
  }

  // A send tick at uptime `u`; returns once everything it set off is done.
  void Tick(uint32_t u) {
    uptime_ = u;
    ASSERT_TRUE(sendTick_.Send(minute_ + 30));
    steps_.Await("d:tick", ++ticks_);
    Quiesce();
  }

  // Every unit handed out has been handled by the sender, every unit it gave
  // back has been taken by the dispatcher, and every archive task has ended.
  void Quiesce() {
    steps_.AwaitUntil([](const std::function<size_t(std::string)>& n) {
      size_t handled = n("s:delivered") + n("s:retried") + n("s:archiving") + n("s:archived");
      return handled == n("d:handed") && n("d:retry") == n("s:retried");
    });
    archive_->Wait();
  }

  // Changes the API stand-in's faults.
  void Faults(const json& set) {
    httplib::Client cli("127.0.0.1", api_->port());
    auto r = cli.Post("/api/_control", set.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }

  std::map<Key, uint64_t> ApiPoints() {
    httplib::Client cli("127.0.0.1", api_->port());
    auto r = cli.Get("/api/_totals");
    std::map<Key, uint64_t> out;
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return out;
    for (const auto& t : json::parse(r->body)) {
      out[{t["host"].get<uint64_t>(), t["name"].get<std::string>()}] += t["points"].get<uint64_t>();
    }
    return out;
  }

  std::map<Key, uint64_t> ArchivedPoints(size_t* objects) {
    std::map<Key, uint64_t> out;
    *objects = 0;
    if (!std::filesystem::exists(dir_.path())) return out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!f.is_regular_file()) continue;
      ++*objects;
      std::ifstream in(f.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto rec = testing::ReadArchiveObject(data);
      EXPECT_TRUE(rec) << f.path();
      if (!rec) continue;
      for (const auto& hm : rec->Metrics) {
        for (const auto& s : hm.Metrics) out[{hm.Host, s.Name}] += s.Points.size();
      }
    }
    return out;
  }

  testkit::LogCapture logs_;
  testkit::TempDir dir_;
  std::unique_ptr<StandinProcess> api_, s3_;
  std::unique_ptr<Archive> archive_;
  std::shared_ptr<api::Client> client_;
  AggregatorBacklog backlog_{5, 7};
  PayloadLimit limit_;
  ObsPerHost perHost_{kHosts[0]};
  std::atomic<uint32_t> uptime_{0};
  testkit::StepRecorder<std::string> steps_;
  health::TaskTable tasks_;
  std::shared_ptr<health::State> dState_ = tasks_.Start("dispatcher");
  std::shared_ptr<health::State> sState_ = tasks_.Start("sender");
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Sender> sender_;
  Pending pending_;
  Chan<telemetry::Ts> sendTick_{1};
  Dispatcher::Outbound outbound_{1024};
  Dispatcher::Units dispatch_{2};
  Dispatcher::Units retries_{14};
  Dispatcher::Signal closeDispatch_{0};
  Chan<api::Event> events_{10};
  std::thread dispatcherTask_, senderTask_;

  telemetry::Ts minute_ = 1765792800;
  double value_ = 1;
  size_t matrices_ = 0, ticks_ = 0;
  std::map<Key, uint64_t> fed_;
};

TEST_P(AccountingTest, EveryPointEndsUpInExactlyOnePlace) {
  // Healthy.
  Feed(30, 3);
  Feed(30, 3);
  Tick(10);
  // 500s: retried, then delivered.
  Faults({{"fail_status", 500}, {"fail_next", 100}});
  Feed(30, 3);
  Tick(20);
  Faults({{"fail_next", 0}});
  Tick(30);
  // A stall that ends in "i/o timeout": a connectivity event, then a retry.
  Faults({{"stall_next", 1}});
  Feed(30, 3);
  Tick(40);
  EXPECT_EQ(events_.TryRecv().value_or(api::Event{}).Type, kConnectivityEventType);
  Tick(50);
  // 413 until the limit reaches its floor, and once more.
  Faults({{"max_body", 1}});
  for (uint32_t u = 60; u < 65; ++u) {
    Feed(30, 3);
    Tick(u);
  }
  EXPECT_EQ(limit_.Get(), kMinMaxMetricsPerPayload);
  Faults({{"max_body", 0}});
  // An outage: big snapshots (two units each at the floor) overflow the
  // backlog; after 600 s the sender archives what it cannot send.
  Faults({{"fail_status", 503}, {"fail_share", 1}});
  for (int i = 0; i < 4; ++i) Feed(2600, 1);
  Tick(100);
  for (uint32_t u = 700; u < 703; ++u) Tick(u);
  // Back, then a shutdown in the middle of failures.
  Faults({{"fail_share", 0}});
  Feed(30, 3);
  Tick(710);
  Faults({{"fail_share", 1}});
  Feed(30, 3);
  Feed(2600, 1);
  uptime_ = 720;
  closeDispatch_.Close();
  steps_.Await("d:closeDispatch", 1);
  Feed(30, 3);  // arrives while closing
  outbound_.Close();
  senderTask_.join();
  dispatcherTask_.join();
  archive_->Wait();

  // Count.
  uint64_t fed = 0, api = 0, archived = 0, discarded = 0;
  for (const auto& [k, n] : fed_) fed += n;
  auto apiPoints = ApiPoints();
  size_t objects = 0;
  auto s3Points = ArchivedPoints(&objects);
  for (const auto& [k, n] : apiPoints) api += n;
  for (const auto& [k, n] : s3Points) archived += n;
  const auto lines = logs_.Lines();
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  for (const auto& line : lines) discarded += testing::LostPoints(line);
  EXPECT_EQ(api + archived + discarded, fed) << "api " << api << " archived " << archived << " discarded " << discarded;
  for (const auto& [k, n] : fed_) {
    EXPECT_LE(apiPoints[k] + s3Points[k], n) << k.first << " " << k.second;
  }
  EXPECT_GT(api, 0u);
  if (GetParam()) {
    EXPECT_EQ(discarded, 0u);
    EXPECT_GT(objects, 0u);
  } else {
    EXPECT_EQ(archived, 0u);
    EXPECT_EQ(count("upload error: dumpster not configured"), count("discarding oldest sample: upload error:"));
  }

  // The pattern went where it was meant to go.
  for (const char* caller : {"queuePending: ", "sender: ", "sender(tout): ", "dispatcher(closing): "}) {
    EXPECT_GT(count(caller + std::string(GetParam() ? "sample archived" : "discarding oldest sample")), 0) << caller;
  }
  EXPECT_EQ(count("won't retry, halving maxMetricsPerPayload to"), 4);
  EXPECT_GE(count("dispatcher: retry archived while closing"), 1);
  EXPECT_EQ(count("dispatcher: newMatrix archived while closing"), 1);
  EXPECT_EQ(count("compressing workunit failed"), 0);
  EXPECT_EQ(count("cannot pack"), 0);
  EXPECT_EQ(count("discarded"), 0);
}

INSTANTIATE_TEST_SUITE_P(Archive, AccountingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "S3" : "NoDumpster"; });

}  // namespace
}  // namespace rdz::delivery
