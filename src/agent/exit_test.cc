// The ways the process ends, each in a child process of a small test
// program (exit_helper.cc) sent real signals. The children run side by side,
// so the cases that wait out the 5.5 s limit cost that time once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "testkit/process_testing.h"

namespace rdz::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// One row of the table: the mode and signal drive the child, the remaining fields are what must be
// seen from outside. A mode may appear in more than one row with different signals.
struct Case {
  const char* mode;
  int signal;                                 // sent once the child is ready; 0: none
  int exitStatus;                             // the status it exits with, or -1 when killed by `killedBy`
  int killedBy;                               // the signal that ends it when exitStatus is -1
  std::vector<std::string> lines;             // regular expressions the output must contain
  std::chrono::milliseconds atLeast, atMost;  // time from the signal (or from ready) to the end
};

// A regular expression, so literal brackets and dots are escaped, and the process id, different on
// every run, matches as digits.
const char* const kSummary = R"(\[INFO\] pid\[[0-9]+\] ru-dedezorude version 1\.2\.3 exiting on )";

// `rest` is a pattern too and needs the same escaping. The closing newline pins the end of the
// line, so extra text after the last tag fails the match.
std::string summary(const std::string& rest) { return kSummary + rest + "\n"; }

TEST(Exit, EveryWayOutHasItsStatusLinesAndTiming) {
  // `quick` sets no lower bound; `limit` as a lower bound proves that the child waited out the
  // time limit, and `late` leaves slack above it. The first row starts from 1000ms because its
  // clean-up sleeps for 1 s, which shows that the exit waited for it.
  const auto quick = 0ms, limit = 5500ms, late = 9000ms;
  const std::vector<Case> cases = {
      {"clean",
       SIGTERM,
       0,
       0,
       {R"(event to API: Agent Shutdown / ru-dedezorude 1\.2\.3 stopped: signal received \(terminated\))",
        R"(\[INFO\] pid\[[0-9]+\] sending shutdown event)", summary(R"(terminated \[event:sent\] \[extra:clean\])")},
       1000ms,
       5000ms},
      {"event-hangs", SIGTERM, 0, 0, {summary(R"(terminated \[event:timeout\] \[extra:clean\])")}, limit, late},
      {"stuck", SIGINT, 0, 0, {summary(R"(interrupt \[event:sent\] \[extra:timeout:senderExited\])")}, limit, late},
      {"dirty", SIGTERM, 0, 0, {summary(R"(terminated \[event:sent\] \[extra:dirty\])")}, quick, 5000ms},
      {"cleanup-panics",
       SIGTERM,
       0,
       0,
       {R"(\[INFO\] pid\[[0-9]+\] EXIT CLEANUP PANIC: cleanup broke)"
        "\n"
        ".*exit_helper",
        summary(R"(terminated \[event:sent\] \[extra:panic\])")},
       quick,
       5000ms},
      {"clean",
       SIGHUP,
       0,
       0,
       {R"(stopped: signal received \(hangup\))", summary(R"(hangup \[event:sent\] \[extra:clean\])")},
       1000ms,
       5000ms},
      {"startup-stuck",
       SIGTERM,
       1,
       0,
       {R"(\[FATAL\] pid\[[0-9]+\] start-up stopped by signal \(terminated\) while fetching the configuration from the API)"
        "\n"},
       quick,
       1000ms},
      {"startup-deferred", SIGTERM, 0, 0, {summary(R"(terminated \[event:sent\] \[extra:dirty\])")}, quick, 5000ms},
      {"twice", SIGTERM, 9, 0, {R"(second call: HandleStandardSignals called twice)"}, quick, 5000ms},
      {"fatal-level0", 0, 4, 0, {}, quick, 5000ms},
      {"fatal-level1",
       0,
       3,
       0,
       {R"(\[FATAL\] pid\[[0-9]+\] missing API token)"
        "\n"},
       quick,
       5000ms},
      {"fatal-blocked", SIGTERM, 7, 0, {}, 5000ms, late},
      {"main-panic",
       0,
       125,
       0,
       {R"(\[FATAL\] pid\[[0-9]+\] PANIC: kaboom .*exit_helper.*)"
        "\n"
        ".*exit_helper"},
       quick,
       5000ms},
      {"segv",
       0,
       -1,
       SIGSEGV,
       {R"([0-9/: ]+\[FATAL\] pid\[[0-9]+\] crash: SIGSEGV \(segmentation fault\) at address 0x0; )"
        "stack of the faulting thread:\n.*exit_helper"},
       quick,
       5000ms},
  };

  // The order of the members matters: they are destroyed in reverse, and the destructor of a
  // future from std::async blocks until its task ends, so the child outlives the thread that waits
  // on it even when an assertion leaves the test early.
  struct Run {
    std::unique_ptr<testkit::ChildProcess> child;
    std::future<std::pair<int, Clock::duration>> end;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run r;
    r.child = std::make_unique<testkit::ChildProcess>(EXIT_HELPER, std::vector<std::string>{c.mode});
    runs.push_back(std::move(r));
  }
  // Signals go out only after "ready", when the child has blocked the stop signals; one sent
  // sooner could end it by the default action. The clock starts before the signal is sent, so the
  // measured time cannot come out too short.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto* child = runs[i].child.get();
    ASSERT_TRUE(child->WaitFor("ready\n")) << cases[i].mode << ": " << child->Output();
    const auto start = Clock::now();
    if (cases[i].signal != 0) child->Signal(cases[i].signal);
    // A thread per child notes the end when it happens. A deferred wait would run only at get()
    // below, and a quick child would be charged for the slow ones ahead of it. The lambda copies
    // the raw pointer, which stays valid when `runs` is moved.
    runs[i].end = std::async(std::launch::async, [child, start] {
      int status = child->Wait();
      return std::make_pair(status, Clock::now() - start);
    });
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto [status, took] = runs[i].end.get();
    const std::string out = runs[i].child->Output();
    // Names the row in any failure below; the signal tells apart rows that share a mode.
    SCOPED_TRACE(std::string(c.mode) + " (signal " + std::to_string(c.signal) + "):\n" + out);
    // The status is in the raw waitpid form, so how the child ended has to be settled before the
    // exit code or signal number is extracted.
    if (c.exitStatus >= 0) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    } else {
      // Death by the signal itself, not an exit status, shows that the crash handler left the
      // ending to the default action.
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.killedBy);
    }
    for (const auto& re : c.lines) EXPECT_THAT(out, ContainsRegex(re));
    // This row lists no patterns, so the loop above checks nothing for it; the exact comparison
    // proves that level 0 suppresses the FATAL line.
    if (std::string(c.mode) == "fatal-level0") {
      EXPECT_EQ(out, "ready\n");
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
}

}  // namespace
}  // namespace rdz::agent
