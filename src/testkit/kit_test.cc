// The test kit's step recorder and child processes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testkit/process_testing.h"
#include "testkit/steps_testing.h"

namespace rdz::testkit {
namespace {

using namespace std::chrono_literals;

enum class Step { kA, kB };

// The wait for two kA steps also covers kB, which the thread reports between them, so the
// condition after it already holds.
TEST(StepRecorderTest, AwaitsStepsFromAnotherThread) {
  StepRecorder<Step> steps;
  std::thread t([&] {
    steps(Step::kA);
    steps(Step::kB);
    steps(Step::kA);
  });
  EXPECT_TRUE(steps.Await(Step::kA, 2));
  EXPECT_TRUE(steps.AwaitUntil([](const auto& n) { return n(Step::kA) == 2 && n(Step::kB) == 1; }));
  t.join();
  EXPECT_EQ(steps.Count(Step::kB), 1u);
}

TEST(StepRecorderTest, AStepThatNeverComesFailsTheTestInsteadOfHanging) {
  StepRecorder<std::string> steps;
  steps("tick");
  // Starts as true, so the check below shows that Await really returned false.
  bool got = true;
  // The macro swallows the expected failure and fails the test if none is raised or its text
  // differs. The short limit keeps the test quick.
  EXPECT_NONFATAL_FAILURE(got = steps.Await("matrix", 1, 20ms),
                          "step \"matrix\" was reported 0 times, not the awaited 1, within 20 ms; seen: \"tick\" x1");
  EXPECT_FALSE(got);
  EXPECT_NONFATAL_FAILURE(got = steps.AwaitUntil([](const auto& n) { return n("tick") > 1; }, 20ms),
                          "the awaited steps did not come within 20 ms");
  EXPECT_FALSE(got);
}

TEST(ChildProcessTest, CollectsWhatTheOptionsSay) {
  const std::vector<std::string> script = {"-c", "echo out; echo err >&2"};
  {
    // With default options both streams land in Output(); only their presence is checked, not
    // their order.
    ChildProcess both("/bin/sh", script);
    EXPECT_EQ(WEXITSTATUS(both.Wait()), 0);
    EXPECT_NE(both.Output().find("out\n"), std::string::npos);
    EXPECT_NE(both.Output().find("err\n"), std::string::npos);
  }
  ChildOptions separately;
  separately.collect = ChildOptions::Collect::kSeparately;
  ChildProcess sep("/bin/sh", script, separately);
  sep.Wait();
  EXPECT_EQ(sep.Output(), "out\n");
  EXPECT_EQ(sep.ErrorOutput(), "err\n");

  // Neither text ends in a newline, so this also shows that unfinished lines are collected.
  const ChildResult r = RunInChild([] {
    std::printf("to out");
    std::fprintf(stderr, "to err");
  });
  EXPECT_EQ(r.status, kChildReturned);
  EXPECT_EQ(r.out, "to out");
  EXPECT_EQ(r.err, "to err");
}

TEST(ChildProcessTest, StopEndsAChildThatIgnoresTheStopSignal) {
  ChildOptions o;
  o.stopSignal = SIGTERM;
  o.stopGrace = 200ms;
  // exec puts sleep in the shell's place, so the stop signal hits sleep itself, which dies of
  // SIGTERM by default.
  ChildProcess gentle("/bin/sh", {"-c", "echo up; exec sleep 60"}, o);
  ASSERT_TRUE(gentle.WaitFor("up"));
  EXPECT_TRUE(gentle.Running());
  int st = gentle.Stop();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_FALSE(gentle.Running());

  // "up" is printed after the trap is set, so waiting for it ensures that SIGTERM is already
  // ignored when Stop is called. Only the SIGKILL after the 200 ms grace can end this child, and
  // the status must show that signal.
  ChildProcess stubborn("/bin/sh", {"-c", "trap '' TERM; echo up; while :; do sleep 1; done"}, o);
  ASSERT_TRUE(stubborn.WaitFor("up"));
  st = stubborn.Stop();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

}  // namespace
}  // namespace rdz::testkit
