#include "agent/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/panic.h"
#include "testkit/chan_testing.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/steps_testing.h"

namespace rdz::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const base::WallTime kNoon{std::chrono::seconds(1765800000)};
const char* const kConnectivity = "Intermittent Connectivity to Datacenter!";

api::Event event(const std::string& type, const std::string& message) {
  api::Event e;
  e.Type = type;
  e.Message = message;
  e.UUID = "uuid-" + message;
  e.Start = 1765800000;
  return e;
}

// An API that answers events from a script (accepted or failed; accepted
// once the script is used up) and remembers every event it was given.
// While held, calls wait inside Create until released.
class ScriptedEvents final : public EventClient {
 public:
  void Then(std::initializer_list<bool> answers) {
    std::lock_guard l(mu_);
    script_.insert(script_.end(), answers);
  }
  api::ApiResult Create(api::Event& e) override {
    std::unique_lock l(mu_);
    calls_.push_back(e);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    bool ok = script_.empty() || script_.front();
    if (!script_.empty()) script_.pop_front();
    if (ok) return {};
    return {std::nullopt, Error("HTTP Status Code: 503 Service Unavailable [sending 99 bytes]")};
  }
  // The messages of the events given so far, in order.
  std::vector<std::string> Messages() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : calls_) out.push_back(e.Message);
    return out;
  }
  std::vector<api::Event> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool AwaitCalls(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> script_;
  std::vector<api::Event> calls_;
  bool held_ = false;
};

// The reporter on a fake clock, fed by the test's event and tick queues.
class ReporterTest : public ::testing::Test {
 protected:
  ~ReporterTest() override { Stop(); }

  // Starts ReportEvents, with the connectivity event throttled and durable
  // (retried every 30 s) as the daemon sets it up, unless `plain`.
  void Start(bool plain = false) {
    if (!plain) {
      reporter_.RegisterThrottle(kConnectivity);
      reporter_.SetDurableEventRetryInterval(30s);
      reporter_.RegisterDurable(kConnectivity);
    }
    reporter_.observe = steps_.Hook();
    task_ = std::thread([this] {
      try {
        reporter_.ReportEvents(api_, events_, ticks_, 1h, &done_);
      } catch (const Panic& p) {
        panic_ = p.message();
      }
    });
  }
  void Stop() {
    ticks_.Close();
    if (task_.joinable()) task_.join();
  }
  // Puts an event on the queue and waits until the reporter handled it.
  void Put(const api::Event& e) {
    events_.Send(e);
    ASSERT_TRUE(steps_.Await(EventStep::kEvent, ++events));
  }
  // A tick `secs` after noon, handled.
  void Tick(int secs) {
    ticks_.Send(kNoon + std::chrono::seconds(secs));
    ASSERT_TRUE(steps_.Await(EventStep::kTick, ++ticks));
  }
  // Moves the fake time by one retry interval and waits for the retry round.
  void RetryRound() {
    clock_->AwaitTimers(1);
    clock_->Advance(30s);
    ASSERT_TRUE(steps_.Await(EventStep::kRetryRound, ++rounds));
  }
  void AwaitDurableSent(size_t n) { ASSERT_TRUE(steps_.Await(EventStep::kDurableSent, n)); }

  testkit::LogCapture logs_{log::kInfo};
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(kNoon);
  EventReporter reporter_{clock_};
  ScriptedEvents api_;
  Chan<api::Event> events_{10};
  Chan<base::WallTime> ticks_{1};
  Chan<std::monostate> done_{0};
  testkit::StepRecorder<EventStep> steps_;
  std::thread task_;
  std::string panic_;
  size_t events = 0, ticks = 0, rounds = 0;
};

TEST_F(ReporterTest, ThrottledTypeSendsTheNewestEventAtMostOncePerInterval) {
  Start();
  // Three within one second: only the last goes, at the next tick.
  Put(event(kConnectivity, "first"));
  Put(event(kConnectivity, "second"));
  Put(event(kConnectivity, "third"));
  EXPECT_THAT(api_.Messages(), ElementsAre());
  Tick(1);
  AwaitDurableSent(1);
  EXPECT_THAT(api_.Messages(), ElementsAre("third"));

  // Within the hour after that send (exactly an hour included) they are dropped.
  Put(event(kConnectivity, "dropped at 2s"));
  Tick(2);
  Put(event(kConnectivity, "dropped at 1h"));
  Tick(1 + 3600);
  // The first one after the hour is sent.
  Put(event(kConnectivity, "after the hour"));
  Tick(2 + 3600);
  AwaitDurableSent(2);
  Stop();
  EXPECT_THAT(api_.Messages(), ElementsAre("third", "after the hour"));
}

TEST_F(ReporterTest, DurableEventIsRetriedEvery30sAndReplacedByANewerFailure) {
  api_.Then({false, false, false, true});
  Start();
  Put(event(kConnectivity, "older"));
  Tick(1);
  AwaitDurableSent(1);
  RetryRound();  // fails again
  Put(event(kConnectivity, "newer"));
  Tick(3700);
  AwaitDurableSent(2);  // fails, replaces the older one
  RetryRound();         // the newer one goes through
  RetryRound();         // nothing left to retry
  EXPECT_THAT(api_.Messages(), ElementsAre("older", "older", "newer", "newer"));
  EXPECT_EQ(logs_.Count("error sending event to API: HTTP Status Code: 503"), 3);
}

TEST_F(ReporterTest, UnregisteredTypeIsSentAtOnceAndOnlyOnce) {
  api_.Then({true, false});
  Start();
  Put(event("Disk Full", "one"));
  EXPECT_THAT(api_.Messages(), ElementsAre("one"));
  EXPECT_TRUE(logs_.Has("created event uuid-one/1765800000 (Disk Full)"));
  Put(event("Disk Full", "two"));  // fails: lost
  RetryRound();
  Tick(5);
  EXPECT_THAT(api_.Messages(), ElementsAre("one", "two"));
}

TEST_F(ReporterTest, ClosingTheTicksFlushesPendingEventsAndWaitsForTheDurableSender) {
  api_.Then({false});
  Start();
  Put(event(kConnectivity, "fails, stays pending"));
  Tick(1);
  AwaitDurableSent(1);
  Put(event(kConnectivity, "within the hour"));
  api_.Hold();
  ticks_.Close();
  // The pending throttled event is dispatched despite the interval, and the
  // reporter does not finish while the durable sender is still sending it.
  ASSERT_TRUE(api_.AwaitCalls(2));
  EXPECT_FALSE(done_.Closed());
  api_.Release();
  done_.Recv();
  Stop();
  // The failed durable event was dropped, not retried.
  EXPECT_THAT(api_.Messages(), ElementsAre("fails, stays pending", "within the hour"));
}

TEST_F(ReporterTest, DurableTypeRegisteredAfterTheStartIsAFault) {
  Start(/*plain=*/true);
  testkit::WaitForWaiters(events_);  // the reporter has started without a durable type
  reporter_.RegisterDurable("Late");
  events_.Send(event("Late", "x"));
  task_.join();
  EXPECT_EQ(panic_, "Event registered after ReportEvents");
  EXPECT_TRUE(done_.Closed());
  EXPECT_THAT(api_.Messages(), ElementsAre());
}

TEST(StartupShutdownEvents, AreSentOnceAndLogged) {
  testkit::LogCapture logs(log::kInfo);
  testkit::FakeClock clock(kNoon);
  ScriptedEvents api;
  api.Then({true, false, true, false});
  SendStartupEvent(api, 42, "ru-dedezorude", "1.2.3", &clock);
  SendStartupEvent(api, 42, "ru-dedezorude", "1.2.3", &clock);
  SendShutdownEvent(api, 42, "stopping", &clock);
  SendShutdownEvent(api, 42, "stopping", &clock);

  auto calls = api.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Type, "Agent Startup");
  EXPECT_EQ(calls[0].Message, "ru-dedezorude starting version 1.2.3");
  EXPECT_EQ(calls[2].Type, "Agent Shutdown");
  EXPECT_EQ(calls[2].Message, "stopping");
  for (const auto& e : calls) {
    EXPECT_EQ(e.Host, 42u);
    EXPECT_EQ(e.Level, "info");
    EXPECT_EQ(e.Start, 1765800000u);
    EXPECT_THAT(e.UUID, MatchesRegex("[0-9a-f]{32}"));
  }
  EXPECT_NE(calls[0].UUID, calls[1].UUID);
  EXPECT_THAT(logs.Messages(),
              ElementsAre("INFO sent agent startup event to API", "INFO could not send agent startup event to API",
                          "INFO sending shutdown event", "INFO sending shutdown event",
                          "INFO could not send shutdown event: HTTP Status Code: 503 Service Unavailable "
                          "[sending 99 bytes]"));
}

}  // namespace
}  // namespace rdz::agent
