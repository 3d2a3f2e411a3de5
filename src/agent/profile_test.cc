/*
 * Runs the profiler task on a fake clock with a recording client, and checks its option errors,
 * its sending cycle, its process-wide settings and how it ends. Where the task has a thread of its
 * own, the test keeps in step with it: wait until it sleeps, advance the clock, receive the
 * profile, then wait for the next sleep before reading the logs. The token must be cancelled
 * before the future is read, because the task has no normal end.
 */
#include "agent/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/chan.h"
#include "prof/cpu.h"
#include "prof/prof.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"

namespace rdz::agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const base::WallTime kStart = base::WallTime(std::chrono::seconds(1'700'000'000));

struct Sent {
  uint64_t host;
  std::string agent, type, data;
};

// Records every profile sent and answers with the next queued result (a
// success when none is queued).
class FakeProfileClient final : public ProfileClient {
 public:
  api::ApiResult SendProfile(uint64_t hostID, std::string_view agent, std::string_view profileType,
                             std::string_view data) override {
    // The views are copied into strings because the profile they point to is a local of Profile's
    // loop and is gone by its next pass.
    sent.Send(Sent{hostID, std::string(agent), std::string(profileType), std::string(data)});
    // TryRecv doesn't wait, so a test that queues no result gets a success instead of a blocked
    // task.
    auto r = results.TryRecv();
    return r ? *r : api::ApiResult{};
  }
  Chan<Sent> sent{16};
  Chan<api::ApiResult> results{16};
};

class ProfileTask : public ::testing::Test {
 protected:
  // Runs Profile on a thread of its own.
  std::future<Status> start(const std::string& option) {
    // The async policy forces a real thread; a deferred call would not run until get(), and
    // AwaitSleepers would wait for a sleeper that never comes. The task uses the fixture's clock,
    // token and client, so it has to end before the fixture does.
    return std::async(std::launch::async, [this, option] {
      return Profile(client_, 42, "agent-x", option, ProfileOptions{clock_, &cancel_});
    });
  }

  testkit::LogCapture logs_{log::kInfo};
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(kStart);
  base::CancelToken cancel_;
  FakeProfileClient client_;
};

TEST_F(ProfileTask, RejectsBadOptionsBeforeProfiling) {
  struct Case {
    std::string option, error;
  };
  // The cases follow the order of the checks: slash count, duration, type, minimum. "heap/0s" and
  // "block/-1m" parse as durations and fail only at the minimum, and "cpu/999ms" lies just below
  // it. In the last case the line break is escaped twice over, as \n in the quoted option and as
  // \x0a in the parser's message.
  const std::vector<Case> cases = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"heap/1m/2", "prof: option 'heap/1m/2' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"cpu/xs", "prof: bad duration in option 'cpu/xs': time: invalid duration \"xs\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"heap/0s", "prof: interval in option 'heap/0s' must be at least 1s"},
      {"block/-1m", "prof: interval in option 'block/-1m' must be at least 1s"},
      {"cpu/1ns", "prof: interval in option 'cpu/1ns' must be at least 1s"},
      {"cpu/999ms", "prof: interval in option 'cpu/999ms' must be at least 1s"},
      {"cpu/1s\n[WARN] forged",
       "prof: bad duration in option 'cpu/1s\\n[WARN] forged': time: unknown unit "
       "\"s\\x0a[WARN] forged\" in duration \"1s\\x0a[WARN] forged\""},
  };
  for (const Case& c : cases) {
    // Called on the test's own thread, which works because each case returns before the first
    // sleep; nobody would advance the clock here.
    Status err = Profile(client_, 42, "agent-x", c.option, ProfileOptions{clock_, &cancel_});
    ASSERT_FALSE(err.ok()) << c.option;
    EXPECT_EQ(err->message(), c.error);
  }
  EXPECT_EQ(prof::HeapSampleRate(), prof::kDefaultHeapSampleRate);
  EXPECT_EQ(prof::BlockProfileRate(), 0);
  // An empty log shows that no case reached the "will send" line, which comes after the checks.
  EXPECT_EQ(logs_.All(), "");
  EXPECT_EQ(client_.sent.Size(), 0u);
}

TEST_F(ProfileTask, SendsEachIntervalAndGoesOnAfterAFailedSend) {
  // Only the first send takes this failure; the second finds the queue empty and succeeds.
  client_.results.Send(api::ApiResult{std::nullopt, Error("connection refused")});
  auto task = start("heap/30s");
  clock_->AwaitSleepers(1);
  EXPECT_THAT(logs_.Messages(), Contains("INFO will send heap profile every 30s"));
  EXPECT_EQ(client_.sent.Size(), 0u);  // nothing before the first interval has passed

  clock_->Advance(std::chrono::seconds(30));
  auto first = client_.sent.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->host, 42u);
  EXPECT_EQ(first->agent, "agent-x");
  EXPECT_EQ(first->type, "heap");
  ASSERT_GE(first->data.size(), 2u);
  EXPECT_EQ(first->data.substr(0, 2), "\x1f\x8b");  // gzip
  // The client records a profile before the task logs the outcome, so receiving it doesn't prove
  // the warning is written. The next sleep does.
  clock_->AwaitSleepers(1);
  EXPECT_THAT(logs_.Messages(), Contains("WARN error sending heap profile: connection refused"));

  clock_->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(client_.sent.Recv().has_value());
  clock_->AwaitSleepers(1);
  EXPECT_THAT(logs_.Messages(), Contains("INFO sent heap profile"));

  // The task is asleep in its third interval here, so the sleep is cut short and nothing is
  // collected.
  cancel_.Cancel();
  Status err = task.get();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "context canceled");
  EXPECT_EQ(client_.sent.Size(), 0u);  // an interval cut short sends nothing
}

// The settings a kind changes while it runs, read back.
struct SettingsCase {
  std::string type;
  int64_t heapRate, blockRate, mutexFraction;
};

class ProfileSettings : public ProfileTask, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ProfileSettings, AppliedWhileRunningAndRestoredWhenItEnds) {
  const SettingsCase& c = GetParam();
  auto task = start(c.type + "/1m");
  clock_->AwaitSleepers(1);
  EXPECT_EQ(prof::HeapSampleRate(), c.heapRate);
  EXPECT_EQ(prof::BlockProfileRate(), c.blockRate);
  EXPECT_EQ(prof::MutexProfileFraction(), c.mutexFraction);
  EXPECT_THAT(logs_.Messages(), Contains("INFO will send " + c.type + " profile every 1m0s"));
  cancel_.Cancel();
  // The settings are restored as Profile returns, so they can be read back only after get().
  ASSERT_FALSE(task.get().ok());
  EXPECT_EQ(prof::HeapSampleRate(), prof::kDefaultHeapSampleRate);
  EXPECT_EQ(prof::BlockProfileRate(), 0);
  EXPECT_EQ(prof::MutexProfileFraction(), 0);
}

// The numbers are the heap rate, block rate and mutex fraction expected during the run. A kind
// changes at most its own: heap takes the rate from 524288 to 4096, block and mutex go from 0 to
// 10, and the last two kinds change none.
INSTANTIATE_TEST_SUITE_P(Kinds, ProfileSettings,
                         ::testing::Values(SettingsCase{"heap", 4096, 0, 0}, SettingsCase{"block", 524288, 10, 0},
                                           SettingsCase{"mutex", 524288, 0, 10}, SettingsCase{"tasks", 524288, 0, 0},
                                           SettingsCase{"threadcreate", 524288, 0, 0}),
                         [](const ::testing::TestParamInfo<SettingsCase>& p) { return p.param.type; });

TEST_F(ProfileTask, EndsWhenACpuProfileIsAlreadyRunning) {
  ASSERT_EQ(prof::StartCpuProfile(), OkStatus());
  Status err = Profile(client_, 42, "agent-x", "cpu/60s", ProfileOptions{clock_, &cancel_});
  // Stopping succeeds only if the failed Profile call left this test's own CPU profile running.
  ASSERT_TRUE(prof::StopCpuProfile().has_value());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "prof: error starting CPU profile: cpu profiling already in use");
  EXPECT_THAT(logs_.Messages(), Contains("INFO will send cpu profile every 1m0s"));
  EXPECT_EQ(client_.sent.Size(), 0u);
}

TEST_F(ProfileTask, CpuProfileCoversTheIntervalAndIsSent) {
  auto task = start("cpu/30s");
  clock_->AwaitSleepers(1);
  clock_->Advance(std::chrono::seconds(30));
  auto sent = client_.sent.Recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->type, "cpu");
  EXPECT_EQ(sent->data.substr(0, 2), "\x1f\x8b");
  // The next interval's profile is running: a second one cannot start.
  clock_->AwaitSleepers(1);
  EXPECT_FALSE(prof::StartCpuProfile().ok());
  cancel_.Cancel();
  ASSERT_FALSE(task.get().ok());
  // Cancelling stopped it.
  ASSERT_EQ(prof::StartCpuProfile(), OkStatus());
  // Frees the process-wide profiler for tests that run later.
  ASSERT_TRUE(prof::StopCpuProfile().has_value());
}

}  // namespace
}  // namespace rdz::agent
