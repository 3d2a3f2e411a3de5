// Check-in against the API stand-in, run as a child process.
#include "agent/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/ident.h"
#include "telemetry/ts.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

constexpr telemetry::Ts kNoon = 1765800000;  // a whole minute
base::WallTime at(telemetry::Ts t) { return base::WallTime(std::chrono::seconds(t)); }

// api_ is declared last and so destroyed first, while the directory that holds its record file
// still exists.
class CheckinTest : public ::testing::Test {
 protected:
  // Starts the stand-in with `flags` and sets the check-in up against it.
  void StartApi(std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"--quiet", "--keep-alive", "1", "--record", dir_ / "requests.jsonl"});
    api_ = std::make_unique<testkit::StandinProcess>(RDZ_API_STANDIN, flags);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(api_->port(), 0);
    // Setup reads the fake clock here, so the start time is the clock's time at this call, kNoon
    // unless a test has moved it before.
    checkin_.Setup("ru-dedezorude", "1.2.3", "ru-dedezorude 1.2.3 built 2025-12-01 abc1234",
                   api::NewClient("tok", nullptr, api_->url() + "/api"));
  }
  // The check-ins the stand-in received: path and decoded body.
  std::vector<std::pair<std::string, json>> Received() {
    std::vector<std::pair<std::string, json>> out;
    std::istringstream in(testkit::ReadFile(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json rec = json::parse(line);
      // A check-in recorded without a body is left out, so a request that was made to fail does
      // not count as received.
      if (rec["kind"] == "checkin" && rec.contains("body")) out.emplace_back(rec["path"], rec["body"]);
    }
    return out;
  }
  // Keyed by name, so the comparison does not depend on the order in which the tasks were sent.
  static std::map<std::string, std::string> Tasks(const json& body) {
    std::map<std::string, std::string> out;
    for (const auto& t : body["tasks"]) out[t["name"]] = t["status"];
    return out;
  }

  testkit::LogCapture logs_{log::kDebug};
  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(at(kNoon));
  health::TaskTable table_{clock_};
  Checkin checkin_{table_};
  std::unique_ptr<testkit::StandinProcess> api_;
};

TEST_F(CheckinTest, SendsTheProcessAndEveryTaskIncludingEndedOnes) {
  StartApi();
  auto accumulate = table_.Start("accumulate");
  accumulate->Ok();
  {
    auto sender = table_.Start("sender");
    sender->Warn("slow");
    sender->Exit();
  }
  // The clock moves 90 s and then 60 s, so the two sends carry noon + 90 and noon + 150 while the
  // start time stays at noon.
  clock_->Advance(90s);
  checkin_.Send(42);
  clock_->Advance(60s);
  accumulate->Error("");
  checkin_.Send(42);

  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "/api/v2/hosts/42/agents/ru-dedezorude/checkin");
  const json& first = got[0].second;
  EXPECT_EQ(first["pid"], getpid());
  EXPECT_EQ(first["version"], "1.2.3");
  EXPECT_EQ(first["sha"], "abc1234");
  EXPECT_EQ(first["started"], kNoon);
  EXPECT_EQ(first["ts"], kNoon + 90);
  EXPECT_EQ(Tasks(first), (std::map<std::string, std::string>{{"accumulate", "OK"}, {"sender", "ExitedWarn"}}));
  EXPECT_EQ(got[1].second["ts"], kNoon + 150);
  EXPECT_EQ(got[1].second["started"], kNoon);
  EXPECT_EQ(Tasks(got[1].second),
            (std::map<std::string, std::string>{{"accumulate", "Error"}, {"sender", "ExitedWarn"}}));
  EXPECT_EQ(logs_.Count("[INFO]"), 2);
  EXPECT_EQ(logs_.Count("checkin OK"), 2);
}

TEST_F(CheckinTest, FailuresAreLoggedAndNotRetried) {
  // Only the first check-in is answered with 500; the second is accepted by the same process.
  StartApi({"--fail-kind", "checkin", "--fail-status", "500", "--fail-next", "1"});
  checkin_.Send(42);
  checkin_.Send(42);
  // With the process stopped there is no HTTP answer, so Send reports the error itself; its
  // wording is not fixed here, hence the check of the prefix alone.
  api_->Stop();
  checkin_.Send(42);
  auto messages = logs_.Messages();
  // Three sends give three messages, which shows that no failure led to a second attempt.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "INFO checkin failed with http status 500 500 Internal Server Error");
  EXPECT_EQ(messages[1], "INFO checkin OK");
  EXPECT_THAT(messages[2], ::testing::StartsWith("WARN checkin failed: "));
  EXPECT_EQ(Received().size(), 1u);  // the failed one is not recorded with a body
}

TEST_F(CheckinTest, LoopSendsOnTheFirstTickThenAtTheSeededSecondOfTheNextMinute) {
  StartApi();
  // Room for one tick lets the test go on without waiting for the loop to take it.
  Chan<base::WallTime> ticks(1);
  std::thread loop([&] { checkin_.SendLoop("tok", 42, ticks); });
  const telemetry::Ts first = kNoon + 17;  // mid-minute: sent all the same
  // The clock is set before the tick is sent because Send and the next due time read the clock,
  // not the tick.
  clock_->Set(at(first));
  ticks.Send(at(first));
  // This line is logged after the due time has been set, so later ticks are sure to be compared
  // with it.
  ASSERT_TRUE(logs_.WaitFor("Checkin done! Go again at"));
  // Clears the first round's lines, or the second wait would be met by the old message.
  logs_.Take();

  const uint32_t seed = static_cast<uint32_t>(base::IDFromString("tok:42"));
  // Repeats the loop's own sum: noon + 17 rounds up to noon + 60, and the same seed picks the same
  // second after it.
  const telemetry::Ts next = telemetry::RandomlyWithinNext(kNoon + 60, 60, seed);
  ASSERT_GE(next, kNoon + 60);
  ASSERT_LT(next, kNoon + 120);
  ticks.Send(at(next - 1));  // skipped
  // The check-in happens a moment after the tick: the next one is due in
  // the following minute even when this one fell on a whole minute.
  clock_->Set(at(next) + 250ms);
  // If this tick fell at noon + 60 exactly, the clock at 60.25 s rounds up to noon + 120; at 60 s
  // sharp it would stay at noon + 60 and the same second would be due again.
  ticks.Send(at(next));
  ASSERT_TRUE(logs_.WaitFor("Checkin done! Go again at"));
  ticks.Send(at(next + 1));  // skipped: the next one falls in the minute after
  // Closing ends the loop's Recv with no value; without it the join would wait forever.
  ticks.Close();
  loop.join();

  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second["ts"], first);
  // The clock stood 250 ms past the second, but the time sent counts whole seconds.
  EXPECT_EQ(got[1].second["ts"], next);
}

TEST(CheckinSetup, ShaIsTheLastWordOfTheBuildDescription) {
  health::TaskTable table(std::make_shared<testkit::FakeClock>(at(kNoon)));
  struct Case {
    std::string build, sha;
  } cases[] = {
      {"ru-dedezorude 1.2.3 built 2025-12-01 abc1234", "abc1234"},
      {"abc1234", ""},
      {" abc1234", ""},
      {"x abc1234", "abc1234"},
      {"trailing ", ""},
  };
  for (const auto& c : cases) {
    Checkin checkin(table);
    // A null client will do, since nothing is sent.
    checkin.Setup("a", "v", c.build, nullptr);
    EXPECT_EQ(checkin.Status().Sha, c.sha) << c.build;
  }
}

}  // namespace
}  // namespace rdz::agent
