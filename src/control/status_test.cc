// The status answer on the whole pipeline with a fake clock and a real text
// listener: each figure is what the pipeline did.
#include "control/status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ingest/server.h"
#include "pipeline/pipeline_testing.h"

namespace rdz::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pipeline::kM0;
using pipeline::kOwn;

constexpr telemetry::Ts kCheckin = kM0 + 42;

class StatusTest : public pipeline::PipelineTest {
 protected:
  StatusTest() {
    auto text = ingest::UDPServer("udp", "127.0.0.1:0", clock_);
    EXPECT_TRUE(text) << text.error().message();
    text_ = std::move(*text);
    listeners_.text = text_.get();
    build();
    StatusSources src;
    src.info = ProcessInfo{"1.2.3", "build 1", kOwn, "https://u:xxxxx@api.example/api"};
    src.pipeline = [this] { return pipe_->Snapshot(); };
    src.tasks = &tasks_;
    src.lastCheckin = [] { return kCheckin; };
    src.uptime = [] { return 77u; };
    src.clock = clock_;
    status_ = std::make_unique<StatusBuilder>(std::move(src));
  }
  // The pipeline stops while the listener it closes still exists.
  ~StatusTest() override {
    if (started_ && !stopped_) Stop();
  }

  // Sends datagrams to the text listener and waits until it has read them
  // and the accumulate task has taken what they held.
  void SendText(const std::vector<std::string>& datagrams) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const std::string addr = text_->Addr();
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    const uint64_t before = text_->Received().datagrams;
    for (const auto& d : datagrams) {
      ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(d.size()));
    }
    ::close(fd);
    const auto limit = std::chrono::steady_clock::now() + 10s;  // fails a hung test
    while (text_->Received().datagrams < before + datagrams.size() || pipe_->incoming().Size() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the listener did not take the datagrams";
      std::this_thread::yield();
    }
  }

  // Runs the clock until `done`, sampling once a step as the control server
  // does once a second.
  bool RunSampling(const std::function<bool()>& done, int limit) {
    return RunUntil(
        [&] {
          status_->Sample();
          return done();
        },
        limit);
  }

  json Answer() {
    json j = json::parse(status_->Handle("status"), nullptr, false);
    EXPECT_TRUE(j.is_object());
    return j;
  }

  static std::string problems(const json& j) { return j["problems"].dump(); }

  std::unique_ptr<ingest::Server> text_;
  std::unique_ptr<StatusBuilder> status_;
};

TEST_F(StatusTest, TheAnswerShowsWhatThePipelineDid) {
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  SendText({"7 a 1 c\n7 b 2 c", "no-value-here\n", "7 a 1 c\n"});  // host 7 is kHost

  json j = Answer();
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["build"], "build 1");
  EXPECT_EQ(j["host_id"], kOwn);
  EXPECT_EQ(j["api_url"], "https://u:xxxxx@api.example/api");
  EXPECT_EQ(j["uptime_seconds"], 77);
  EXPECT_EQ(j["time"], kM0 + 70);
  ASSERT_EQ(j["listeners"].size(), 1u);
  const json& l = j["listeners"][0];
  EXPECT_EQ(l["name"], "text");
  EXPECT_EQ(l["address"], text_->Addr());
  const json want = {{"datagrams", 3}, {"observations", 3}, {"bad_input", 1},          {"kernel_drops", 0},
                     {"truncated", 0}, {"queue_full", 0},   {"refused_connections", 0}};
  EXPECT_EQ(l["total"], want);
  EXPECT_EQ(l["last_minute"], want);
  EXPECT_EQ(j["api"]["last_post"], nullptr);
  EXPECT_EQ(j["checkin"]["last"], kCheckin);

  // The minute is flushed and posted at its send tick.
  ASSERT_TRUE(RunSampling([&] { return Sums(delivery::testing::Accepted(*api_)).size() == 2; }, 200)) << logs_.All();
  j = Answer();
  EXPECT_EQ(j["series"]["last_flushed_minute"], kM0 + 60);
  EXPECT_EQ(j["series"]["max"], accumulate::kMaxSeries);
  EXPECT_EQ(j["series"]["max_per_host"], accumulate::kMaxSeriesPerHost);
  EXPECT_EQ(j["series"]["refused"], 0);
  const auto held = pipe_->Snapshot().series;
  EXPECT_GE(held.series, 2u);  // a and b of kHost, and the own host's self-metrics
  EXPECT_EQ(j["series"]["held"], held.series);
  EXPECT_EQ(j["series"]["largest_host"], held.largestHost);
  const json& api = j["api"];
  EXPECT_EQ(api["state"], "up");
  EXPECT_EQ(api["last_post"]["status"], 200);
  EXPECT_EQ(api["last_post"]["error"], "");
  // The post ended after the traffic and by now (the stand-in may record it
  // a step before the pipeline has).
  EXPECT_GE(api["last_post"]["time"], kM0 + 70);
  EXPECT_LE(api["last_post"]["time"], j["time"]);
  const uint64_t posts = pipe_->Snapshot().posts.posts;
  EXPECT_GE(posts, 2u);  // the minute before the traffic's, then the traffic's
  EXPECT_EQ(api["posts_total"], posts);
  EXPECT_EQ(api["posts_10m"], posts);
  EXPECT_EQ(api["failures_10m"], 0);
  EXPECT_EQ(api["payload_limit"], delivery::kInitialMaxMetricsPerPayload);
  EXPECT_EQ(j["backlog"], (json{{"units", 0}, {"bytes", 0}, {"bound", 5}, {"capacity", 12}}));
  EXPECT_EQ(j["delivery"]["archived"], 0);
  EXPECT_EQ(j["delivery"]["discarded"], 0);
  // A minute after the traffic the listener's window is empty; its totals
  // stay.
  ASSERT_TRUE(RunSampling([&] { return clock_->Now() >= At(131); }, 100));
  j = Answer();
  EXPECT_EQ(j["listeners"][0]["total"], want);
  EXPECT_EQ(j["listeners"][0]["last_minute"]["datagrams"], 0);
  EXPECT_EQ(j["listeners"][0]["last_minute"]["observations"], 0);

  // Every task of the table is shown with its state word.
  std::map<std::string, std::string> tasks;
  for (const auto& t : j["tasks"]) tasks[t["name"]] = t["state"];
  for (const char* name : {"accumulate", "dispatcher", "sender", "sendEvents", "ReceiveMessages"}) {
    EXPECT_TRUE(tasks.contains(name)) << name;
  }
  EXPECT_EQ(tasks["sender"], "OK");
  EXPECT_EQ(j["ok"], std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return TaskStateOk(t.second); }))
      << j.dump();
  EXPECT_EQ(status_->Handle("bogus"), R"({"error":"unknown request"})");
}

// Posts that fail are counted in the ten-minute window, the API is down
// since the first one, and after ten minutes down the answer is not OK; the
// units archived meanwhile are counted.
TEST_F(StatusTest, AnApiDownForTenMinutesIsAProblem) {
  AnswerWith(testkit::ScriptedApi::Status(503, "Service Unavailable"));
  Start();
  ASSERT_TRUE(RunTo(At(70), 30));
  SendText({"a 1 c"});
  ASSERT_TRUE(RunSampling([&] { return pipe_->Snapshot().posts.failures >= 1; }, 200)) << logs_.All();
  json j = Answer();
  const uint64_t downSince = j["time"];
  EXPECT_EQ(j["api"]["state"], "down");
  EXPECT_EQ(j["api"]["since"], downSince);
  EXPECT_EQ(j["api"]["last_post"]["status"], 503);
  EXPECT_NE(j["api"]["last_post"]["error"], "");
  EXPECT_EQ(j["api"]["failures_10m"], 1);
  EXPECT_EQ(j["ok"], false);  // the sender reports the failure
  EXPECT_NE(problems(j).find("task sender is Error"), std::string::npos) << problems(j);
  EXPECT_EQ(problems(j).find("API down"), std::string::npos) << problems(j);

  ASSERT_TRUE(RunSampling([&] { return clock_->Now() >= At(downSince - kM0 + 601); }, 700));
  j = Answer();
  EXPECT_NE(problems(j).find("API down for 60"), std::string::npos) << problems(j);
  EXPECT_EQ(j["api"]["since"], downSince);
  const auto counters = pipe_->Counters();
  EXPECT_EQ(j["api"]["failures_total"], pipe_->Snapshot().posts.failures);
  EXPECT_EQ(j["api"]["retries"], counters.retries);
  EXPECT_GT(counters.retries, 0u);
  EXPECT_EQ(j["delivery"]["archived"], counters.unitsArchived);
  // The window holds the failures of the last ten minutes only.
  EXPECT_LE(j["api"]["failures_10m"].get<uint64_t>(), j["api"]["failures_total"].get<uint64_t>());
}

}  // namespace
}  // namespace rdz::control
