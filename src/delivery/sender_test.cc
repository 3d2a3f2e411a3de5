/*
 * Runs the sender's task body on the test thread against scripted API answers, a fake clock and an
 * in-memory bucket. Units are queued and the channel is closed before the body starts, so the body
 * drains the queue and returns, and the test can then look at the log, the bucket, the queues and
 * the check-in state. Time moves as part of an answer: a scripted answer can set the uptime or
 * advance the clock while its post is under way. The table tests reuse one fixture for several
 * cases, so they give each case its own host id and compare counters with readings taken
 * beforehand.
 */
#include "delivery/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "api/client.h"
#include "base/panic.h"
#include "delivery/delivery_testing.h"
#include "delivery/spool.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/steps_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::delivery {
namespace {

using namespace std::chrono_literals;
using api::HostMetrics;
using api::MetricSeries;
using testing::MemoryBucket;
using testkit::ScriptedApi;
using Step = SenderStep;

// The start of a minute (29429880 * 60), so a series built on it needs no rounding.
constexpr telemetry::Ts kMinute = 1765792800;

// One host with n series of one point each, two seconds into the minute: n = 2 gives m0 with value
// 1 and m1 with value 2. A different host or n gives a different payload and unit comment, by
// which the tests tell units apart.
std::vector<HostMetrics> Series(uint64_t host, int n) {
  HostMetrics hm{host, {}};
  for (int i = 0; i < n; ++i) hm.Metrics.push_back(MetricSeries{"m" + std::to_string(i), kMinute, {{2, 1.0 + i}}});
  return {hm};
}

// The event text stored for the task in the task table.
std::string StoredEvent(health::TaskTable& table, const std::string& task) {
  // The lock is held for the whole walk, and the text is copied into the return value before it is
  // released.
  std::lock_guard l(table.CheckinMutex());
  for (const auto& t : table.TasksLocked()) {
    if (t.Name == task) return t.Event;
  }
  // Differs from the empty text, so a missing task can't pass for one with no event.
  return "<none>";
}

// Member order matters here: sender_ is built from Options(), which reads the client, limit,
// archive, clock and step recorder, so these have to be declared above it. In the same way
// archive_ needs bucket_ and clock_ first.
class SenderTest : public ::testing::Test {
 protected:
  // Each call gives fresh options that point at the same fixture limit and archive. A test that
  // wants its own limit or a spool changes the result before it builds a Sender.
  SenderOptions Options() {
    SenderOptions o;
    o.metrics = client_->Metrics;
    o.limit = &limit_;
    o.archive = &archive_;
    o.hostId = 77;
    o.uptime = [this] { return uptime_.load(); };
    o.clock = clock_;
    o.observe = steps_.Hook();
    return o;
  }

  // Hands `units` to the sender and runs its task body to the end.
  void Run(std::vector<PendingUnit> units) {
    // Room for all units at once, since nothing receives until the sender runs further down on
    // this same thread.
    Sender::Units dispatch(units.size());
    for (auto& u : units) ASSERT_TRUE(dispatch.TrySend(std::move(u)));
    dispatch.Close();
    sender_.sender(dispatch, retries_, events_, *state_);
    // Units refused as too large are archived in tasks of their own; without this wait a test
    // could count the bucket's objects too early.
    archive_.Wait();
  }
  PendingUnit Packed(std::vector<HostMetrics> list) { return testing::PackedUnit(client_->Metrics, std::move(list)); }
  // Sets the uptime when the answer is given, so several units queued for one run can each be
  // answered at a different uptime.
  ScriptedApi::Answer At(uint32_t uptime, ScriptedApi::Answer a) {
    return ScriptedApi::After([this, uptime] { uptime_ = uptime; }, std::move(a));
  }

  testkit::LogCapture logs_;
  std::shared_ptr<ScriptedApi> api_ = std::make_shared<ScriptedApi>();
  std::shared_ptr<api::Client> client_ = api::NewClient("token", api_);
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(base::WallTime(1765792930s));
  std::atomic<uint32_t> uptime_{0};
  PayloadLimit limit_;
  std::shared_ptr<MemoryBucket> bucket_ = std::make_shared<MemoryBucket>();
  Archive archive_{DumpSettings{"b", "k", "s", "", "", 0}, testing::MakerOf(bucket_), clock_};
  testkit::StepRecorder<Step> steps_;
  Sender sender_{Options()};
  // The sender waits when this queue is full and the tests read it only after the task body
  // returns, so one run may put back at most 14 units.
  Sender::Units retries_{14};
  Chan<api::Event> events_{10};
  health::TaskTable tasks_{clock_};
  std::shared_ptr<health::State> state_ = tasks_.Start("sender");
};

// The request time prints with its unit.
TEST_F(SenderTest, DeliversAndReportsTheRequestTime) {
  // The clock advances inside the answer, between the sender's two readings, so the request time
  // comes out as exactly 1.503s, and 250ms for the second unit.
  api_->Then(At(40, ScriptedApi::After([&] { clock_->Advance(1503ms); }, ScriptedApi::Status(200, "200 OK"))));
  api_->Then(At(41, ScriptedApi::After([&] { clock_->Advance(250ms); }, ScriptedApi::Status(204, "204 No Content"))));
  std::vector<PendingUnit> units;
  units.push_back(Packed(Series(1, 3)));
  units.push_back(Packed(Series(2, 1)));
  Run(std::move(units));

  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(sender_.lastSuccess(), 41u);
  EXPECT_EQ(steps_.Count(Step::kDelivered), 2u);
  auto all = Series(1, 3);
  all.push_back(Series(2, 1)[0]);
  EXPECT_EQ(testing::Accepted(*api_), all);
  EXPECT_EQ(testing::Starting(logs_, "INFO",
                              "sender: sent a set of observations (host 1 has 3 MetricsSeries; 1 minutes packed to "),
            1);
  EXPECT_EQ(logs_.Count("to the API with no error [request time: 1.503s]"), 1);
  EXPECT_EQ(logs_.Count("to the API with no error [request time: 250ms]"), 1);
}

// Every 413 archives the unit; the limit halves down to 7500 and stays.
TEST_F(SenderTest, TooLargeHalvesTheLimitToItsFloor) {
  api_->Then(5, ScriptedApi::Status(413, "413 Request Entity Too Large"));
  std::vector<PendingUnit> units;
  for (int i = 1; i <= 5; ++i) units.push_back(Packed(Series(i, 1)));
  Run(std::move(units));

  // Four halvings lead here: 120000 to 60000, 30000, 15000 and 7500.
  EXPECT_EQ(limit_.Get(), 7500);
  EXPECT_EQ(limit_.Halvings(), 4u);  // the fifth found the floor
  for (int n : {60000, 30000, 15000, 7500}) {
    EXPECT_EQ(testing::Starting(logs_, "WARN", "sender: HTTP Status Code: 413 Request Entity Too Large [sending "), 5);
    EXPECT_EQ(logs_.Count(" bytes] (won't retry, halving maxMetricsPerPayload to " + std::to_string(n) + ", (host "), 1)
        << n;
  }
  EXPECT_EQ(logs_.Count(" bytes] (won't retry, (host 5 has 1 MetricsSeries; 1 minutes packed to "), 1);
  // Five in total means that the warnings alone print the unit's comment; the archive lines don't
  // repeat it.
  EXPECT_EQ(logs_.Count("MetricsSeries; 1 minutes packed to "), 5);
  EXPECT_EQ(logs_.Count(" bytes)) [request time: 0s]"), 5);
  EXPECT_EQ(steps_.Count(Step::kArchiving), 5u);
  EXPECT_EQ(bucket_->Objects().size(), 5u);
  EXPECT_EQ(logs_.Count("sender: sample archived (dump-"), 5);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(retries_.Size(), 0u);
}

// Failures other than 413: retried while the API has been failing for at
// most 600 s, archived in the sender task after that; a time-out within the
// 600 s raises the connectivity event, whose id goes to the check-in state.
TEST_F(SenderTest, RetryArchiveAndConnectivityEventByDownTime) {
  const auto timeout = ScriptedApi::Fail(
      "Post \"https://api.norrith.com/api/v2/metrics/series\": read tcp 10.0.0.1:5->10.0.0.2:443: i/o timeout",
      ErrorKind::kTimeout);
  const auto status500 = ScriptedApi::Status(500, "500 Internal Server Error");
  // Down time is failAt minus successAt, or minus 0 with no success yet. The limit itself still
  // counts as retry: 1600 - 1000 = 600 goes back on retries, 1601 - 1000 = 601 is archived.
  struct Case {
    const char* name;
    std::optional<uint32_t> successAt;  // an earlier success at this uptime
    uint32_t failAt;
    ScriptedApi::Answer failure;
    bool event, retried;
  } cases[] = {
      {"timeout 30 s after a success", 1000, 1030, timeout, true, true},
      {"timeout 601 s after a success", 1000, 1601, timeout, false, false},
      {"timeout 600 s after a success", 1000, 1600, timeout, true, true},
      {"500 within 600 s", 1000, 1100, status500, false, true},
      {"500 after 600 s", 1000, 1700, status500, false, false},
      {"no success yet, 599 s after start", std::nullopt, 599, status500, false, true},
      {"no success yet, 601 s after start", std::nullopt, 601, timeout, false, false},
  };
  uint64_t host = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++host;  // each case has its own content, so its own log lines and object
    // A new sender for each case, because lastSuccess lives in the object: a shared one would
    // carry 1000 over into the cases that have had no success.
    Sender sender(Options());
    if (c.successAt) {
      api_->Then(At(*c.successAt, ScriptedApi::Status(200, "200 OK")));
      Sender::Units d(1);
      d.TrySend(Packed(Series(1, 1)));
      d.Close();
      // The first of two runs on the same sender. The uptime of this success has to outlast the
      // task body, as the second run measures its down time from it.
      sender.sender(d, retries_, events_, *state_);
    }
    // Log and bucket keep growing from case to case, so the archive checks below compare with
    // these readings.
    const int lines = logs_.Count("sender(tout): sample archived");
    const size_t objects = bucket_->Objects().size();
    api_->Then(At(c.failAt, c.failure));
    Sender::Units d(1);
    d.TrySend(Packed(Series(host, 2)));
    d.Close();
    sender.sender(d, retries_, events_, *state_);

    // Taking the event, and the returned unit below, also empties the shared queues for the next
    // case.
    auto ev = events_.TryRecv();
    EXPECT_EQ(ev.has_value(), c.event);
    if (ev) {
      EXPECT_EQ(ev->Type, "Intermittent Connectivity to Datacenter!");
      EXPECT_EQ(ev->Level, "warn");
      EXPECT_EQ(ev->Message, "Experiencing connection timeouts against API - missing data may result.");
      EXPECT_EQ(ev->Host, 77u);
      EXPECT_EQ(ev->Start, 1765792930u);
      EXPECT_EQ(ev->UUID.size(), 32u);
      EXPECT_EQ(StoredEvent(tasks_, "sender"), ev->UUID);
    } else {
      // The check-in state is shared by the cases, so an empty text here also shows that an event
      // id from an earlier case doesn't linger.
      EXPECT_EQ(StoredEvent(tasks_, "sender"), "");
    }
    EXPECT_EQ(state_->Get(), "Error");
    auto back = retries_.TryRecv();
    EXPECT_EQ(back.has_value(), c.retried);
    EXPECT_EQ(sender.Retries(), c.retried ? 1u : 0u);
    if (back) {
      // The unit comes back still packed, and its comment matches the one in the warning.
      EXPECT_TRUE(back->IsPacked());
      EXPECT_EQ(logs_.Count("(will retry, " + back->GetComment() + ") [request time: 0s]"), 1);
    } else {
      const uint32_t down = c.failAt - c.successAt.value_or(0);
      EXPECT_EQ(testing::Starting(logs_, "WARN",
                                  "sender: API down for " + std::to_string(down) + " seconds, using S3 for (host " +
                                      std::to_string(host) + " has 2 MetricsSeries; "),
                1);
      // Archived in the sender task itself: done when the task body returns.
      EXPECT_EQ(logs_.Count("sender(tout): sample archived"), lines + 1);
      EXPECT_EQ(bucket_->Objects().size(), objects + 1);
    }
  }
}

// A unit from the spool never goes back on retries nor to the archive: a
// 2xx removes its file; refused, it stays for a later send tick, except when
// it is too large at the payload floor, where it is given up with a discard
// line. ApiUp follows the last answer.
TEST_F(SenderTest, AUnitFromTheSpoolStaysThereUntilTaken) {
  // Here `up` is true for the 2xx alone: a 413 counts as a post not taken, just like a 503. At the
  // floor the unit is neither kept nor sent, and shows up as one discard instead.
  struct Case {
    const char* name;
    ScriptedApi::Answer answer;
    bool atFloor, kept, sent, up;
    const char* line;  // followed by the unit's comment
  } cases[] = {
      {"taken", ScriptedApi::Status(200, "200 OK"), false, false, true, true, "sender: sent a set of observations "},
      {"refused", ScriptedApi::Status(503, "503 Service Unavailable"), false, true, false, false,
       "(back to the spool, "},
      {"too large above the floor", ScriptedApi::Status(413, "413 Request Entity Too Large"), false, true, false, false,
       "(halving maxMetricsPerPayload to 60000, back to the spool, "},
      {"too large at the floor", ScriptedApi::Status(413, "413 Request Entity Too Large"), true, false, false, false,
       "sender: discarding sample: refused as too large unit "},
  };
  uint64_t host = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++host;
    // A new directory and spool for each case, so the unit and sent counts below start from zero.
    // The directory is declared first and so outlives the spool that works in it.
    testkit::TempDir dir;
    auto spool = Spool::Open(SpoolSettings{dir / "spool"}, nullptr, clock_);
    ASSERT_TRUE(spool) << spool.error().message();
    ASSERT_TRUE((*spool)->Put(Packed(Series(host, 2))));
    // A limit of the case's own, so that the halving above the floor starts from the default and
    // logs 60000 whatever the other cases did.
    PayloadLimit limit;
    // Halves until the call reports that nothing was left to halve, which leaves the limit at its
    // floor.
    while (c.atFloor && limit.HalveAboveFloor()) {
    }
    SenderOptions o = Options();
    o.spool = spool->get();
    o.limit = &limit;
    Sender sender(o);
    const uint64_t discards = archive_.Discards();
    const size_t objects = bucket_->Objects().size();

    api_->Then(c.answer);
    // The unit has to come out of Take, not straight from Packed, for the sender to treat it as
    // one from the spool.
    auto unit = (*spool)->Take();
    ASSERT_TRUE(unit);
    // Read before the unit is moved into the channel; afterwards it can't be relied on.
    const std::string comment = unit->GetComment();
    Sender::Units d(1);
    ASSERT_TRUE(d.TrySend(std::move(*unit)));
    d.Close();
    sender.sender(d, retries_, events_, *state_);
    // No archive task is expected, but waiting makes sure that a stray upload would be seen in the
    // object count.
    archive_.Wait();

    EXPECT_EQ((*spool)->Units(), c.kept ? 1u : 0u);
    // Being counted isn't enough: the sender must also have handed the unit back, or the spool
    // would still hold it as taken out.
    EXPECT_EQ((*spool)->Take().has_value(), c.kept) << "a kept unit can be taken again";
    EXPECT_EQ((*spool)->Counts().sent, c.sent ? 1u : 0u);
    EXPECT_EQ(sender.ApiUp(), c.up);
    EXPECT_EQ(logs_.Count(c.line + comment), 1) << logs_.All();
    EXPECT_EQ(archive_.Discards() - discards, c.atFloor ? 1u : 0u);
    EXPECT_EQ(bucket_->Objects().size(), objects);
    EXPECT_EQ(retries_.Size(), 0u);
    EXPECT_EQ(sender.Retries(), 0u);
  }
}

// The dispatcher packs what it hands out: a raw unit here is a fault.
TEST_F(SenderTest, ARawUnitIsAFault) {
  Sender::Units d(1);
  // NewPendingUnit without Pack leaves the unit raw.
  ASSERT_TRUE(d.TrySend(NewPendingUnit(Series(1, 1))));
  d.Close();
  EXPECT_THROW(sender_.sender(d, retries_, events_, *state_), Panic);
  // The fault is raised before anything is posted.
  EXPECT_EQ(api_->RequestCount(), 0u);
}

}  // namespace
}  // namespace rdz::delivery
