/*
 * These tests drive a task table by direct updates and through task handles, and compare the
 * stored words, the words seen by subscribers and the captured log lines. All but the last run on
 * a fake clock that moves only when a test advances it, so timestamps and timeouts come out exact.
 * The watchdog tests let the background sleeper settle between steps. The last test runs threads
 * on the real clock, where timing varies, and so accepts more than one final word.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/panic.h"
#include "log/log.h"
#include "testkit/log_testing.h"
#include "testkit/fake_clock_testing.h"

namespace rdz::health {
namespace {

using namespace std::chrono_literals;

// Base of the expected timestamps below: 90 seconds later is 1765800090, and 65 seconds later is
// 1765800065.
const base::WallTime kStart{std::chrono::seconds(1765800000)};

class HealthTest : public ::testing::Test {
 protected:
  // The test's own task table, on the fake clock.
  std::string Update(const std::string& name, const std::string& state, const std::string& event) {
    return table_.Update(name, state, event);
  }
  std::string getState(const std::string& name) { return table_.getState(name); }
  std::shared_ptr<State> Start(const std::string& name) { return table_.Start(name); }
  std::shared_ptr<State> StartWithTimeout(const std::string& name, base::Duration d) {
    return table_.StartWithTimeout(name, d);
  }
  // Copies the entry out while the check-in mutex is held, so the result stays usable after the
  // lock is gone. An unknown name gives a default TaskStatus.
  TaskStatus entry(const std::string& name) {
    std::lock_guard<std::mutex> l(table_.CheckinMutex());
    for (auto& t : table_.TasksLocked()) {
      if (t.Name == name) return t;
    }
    return {};
  }

  // Declared before the table, which is built from it: members are initialized in declaration
  // order.
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(kStart);
  TaskTable table_{clock_};
  testkit::LogCapture log_{log::kInfo};
};

TEST_F(HealthTest, UpdateMapsExitedByThePreviousWord) {
  struct Case {
    const char* prev;  // nullptr: unknown task
    const char* stored;
  } cases[] = {
      {nullptr, "ExitedOK"},     {"OK", "ExitedOK"},     {"Started", "ExitedOK"}, {"ExitedOK", "ExitedOK"},
      {"Warn", "ExitedWarn"},    {"ExitedWarn", "ExitedWarn"}, {"Error", "Exited"},   {"Unfinished", "Exited"},
      {"Timeout", "Exited"},     {"Exited", "Exited"},   {"Strange", "Exited"},
  };
  // Each row has a task name of its own, so no row sees the history of another.
  for (const auto& c : cases) {
    std::string name = std::string("t-") + (c.prev ? c.prev : "none");
    // An "Exited" sent to an unknown task is stored as "ExitedOK", so this row reports "Error"
    // first. The next update then really stores "Exited", the previous word the row is about.
    if (c.prev && std::string(c.prev) == "Exited") Update(name, "Error", "");
    if (c.prev) Update(name, c.prev, "ev");
    // Update returns the word it stored, which can differ from the one passed: after "Warn",
    // "Exited" comes back as "ExitedWarn".
    EXPECT_EQ(Update(name, "Exited", ""), c.stored) << name;
    EXPECT_EQ(getState(name), c.stored);
  }
  EXPECT_EQ(getState("never-seen"), "");

  clock_->Advance(90s);
  // The loop left this task at "ExitedOK". Words other than "Exited" are stored as given, even
  // after an end.
  EXPECT_EQ(Update("t-OK", "Warn", "id-1"), "Warn");
  auto e = entry("t-OK");
  EXPECT_EQ(e.Status, "Warn");
  EXPECT_EQ(e.Event, "id-1");
  EXPECT_EQ(e.Ts, 1765800090u);
  Update("t-OK", "OK", "");
  EXPECT_EQ(entry("t-OK").Event, "");  // an empty event replaces the old one too
}

TEST_F(HealthTest, EveryWayOutRecordsTheEnd) {
  struct Case {
    const char* name;
    std::function<void(State&)> body;
    bool throws;
    const char* final;
    std::vector<std::string> words;  // seen by the callback
  } cases[] = {
      {"ok", [](State& s) { s.Ok(); }, false, "ExitedOK", {"OK", "ExitedOK"}},
      {"warn", [](State& s) { s.Warn("w"); }, false, "ExitedWarn", {"Warn", "ExitedWarn"}},
      {"error", [](State& s) { s.Error("e"); }, false, "Exited", {"Error", "Exited"}},
      {"condfalse", [](State& s) { s.CondOk(false); }, false, "Exited", {"Error", "Exited"}},
      {"condtrue", [](State& s) { s.CondOk(true); }, false, "ExitedOK", {"OK", "ExitedOK"}},
      {"unfinished", [](State& s) { s.Unfinished("u"); }, false, "Exited", {"Unfinished", "Exited"}},
      {"silent", [](State&) {}, false, "ExitedOK", {"ExitedOK"}},
      {"panic", [](State& s) { s.Ok(); throw Panic("boom"); }, true, "Exited", {"OK", "Error", "Exited"}},
      {"exception", [](State&) { throw std::runtime_error("bad"); }, true, "Exited", {"Error", "Exited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words;
    auto task = [&] {
      auto st = Start(c.name);
      EXPECT_EQ(st->Get(), "Started");
      EXPECT_EQ(st->Name(), c.name);
      // Subscribed after Start, so "Started" is missing from the expected words.
      st->Subscribe([&](const std::string& w) { words.push_back(w); });
      // Declared after the handle and thus destroyed before it, on a return as well as during
      // unwinding. In the "panic" row Ok gives "OK", then the guard adds "Error" and "Exited"
      // while the exception passes through.
      ExitGuard guard(st);
      c.body(*st);
    };
    if (c.throws) {
      EXPECT_ANY_THROW(task());  // the exception still reaches the caller
    } else {
      task();
    }
    EXPECT_EQ(getState(c.name), c.final);
    EXPECT_EQ(words, c.words);
  }
}

TEST_F(HealthTest, ReportingAfterExitIsAFault) {
  auto st = Start("done");
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "checkin OK for exited done");
  }
  // The refused Ok left the stored word alone.
  EXPECT_EQ(getState("done"), "ExitedOK");
  // A guard over an exited handle logs the misuse instead of throwing.
  { ExitGuard g(st); }
  // Exactly one line: the Ok that threw added none, the guard added its own.
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Has("checkin Exited for exited done"));

  // A restarted task starts over under the same name.
  auto again = Start("done");
  EXPECT_EQ(getState("done"), "Started");
  again->Exit();
}

class WatchdogTest : public HealthTest {
 protected:
  // Moves time on and returns once the watchdog sleeps again.
  void advance(base::Duration d) {
    clock_->Advance(d);
    // Without this wait the assertions could run before the watchdog has acted on the new time, or
    // the next step could move the clock before it sleeps again.
    clock_->AwaitSleepers(1);
  }
  size_t warnings() {
    size_t n = 0;
    for (auto& l : log_.Lines()) n += l.starts_with("[WARN]") && l.ends_with("checkin timeout for slow");
    return n;
  }
};

TEST_F(WatchdogTest, SilentTaskIsMarkedAndWarnedOncePerSilence) {
  auto st = StartWithTimeout("slow", 10s);
  // Atomic because the callback may run outside the test's thread.
  std::atomic<int> timeouts{0};
  st->Subscribe([&](const std::string& w) { timeouts += w == "Timeout"; });
  // The watchdog must be asleep before time first moves, or the first advance could pass it by.
  clock_->AwaitSleepers(1);

  // Reporting every 5 seconds keeps it out of "Timeout".
  for (int i = 0; i < 6; ++i) {
    advance(5s);
    st->Ok();
  }
  // Six steps of 5 seconds: the last report is at 0:30.
  EXPECT_EQ(st->Get(), "OK");
  EXPECT_EQ(timeouts, 0);

  // Silent for 25 seconds: "Timeout" 10 seconds after the last report, one
  // warning; the next report clears it.
  std::string seen;
  // Samples at 0:35, 0:40, 0:45, 0:50 and 0:55. The limit is reached at 0:40, so just the first
  // sample still reads "OK".
  for (int i = 0; i < 5; ++i) {
    advance(5s);
    seen += st->Get() + " ";
  }
  EXPECT_EQ(seen, "OK Timeout Timeout Timeout Timeout ");
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(warnings(), 1u);
  st->Ok();
  EXPECT_EQ(st->Get(), "OK");

  // Silent for five minutes: "Timeout" once more, and a warning at most
  // once a minute (at 1:45, 2:45, 3:45, 4:45 and 5:45 after the first one at 0:40).
  for (int i = 0; i < 60; ++i) advance(5s);
  // This silence starts with the report at 0:55 and the loop ends at 5:55. It adds one "Timeout"
  // to the earlier one, and five warnings to the first, which makes 6.
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(warnings(), 6u);
  EXPECT_EQ(st->Get(), "Timeout");
  // Last report at 0:55 plus the 10 second limit gives 65 seconds after the start. Later watchdog
  // passes must not move this timestamp.
  EXPECT_EQ(entry("slow").Ts, 1765800065u);  // recorded once, ten seconds into the silence

  st->Exit();
  EXPECT_EQ(getState("slow"), "Exited");
  // Checked with no wait in between, so the watchdog must be out of its sleep by the time Exit
  // returns.
  EXPECT_EQ(clock_->Sleepers(), 0u);  // the watchdog has ended
}

TEST_F(WatchdogTest, TaskWithoutTimeoutIsNeverMarked) {
  auto st = Start("calm");
  clock_->Advance(1h);
  // No sleeper means that Start without a timeout leaves nothing waiting on the clock.
  EXPECT_EQ(clock_->Sleepers(), 0u);
  EXPECT_EQ(st->Get(), "Started");
  st->Exit();
}

TEST(HealthRealClockTest, ConcurrentReportsWatchdogsAndCopies) {
  // The level is set back only after the joins, so the tasks run with logging off throughout.
  log::SetLevel(log::kDisabled);
  TaskTable table;  // on the real clock
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&table, i] {
      auto st = table.StartWithTimeout("task" + std::to_string(i), 1ms);
      st->Subscribe([](const std::string&) {});
      ExitGuard g(st);
      for (int k = 0; k < 300; ++k) {
        // The last "Warn" comes at k = 297. A timeout recorded between it and the guard's end
        // turns the final "ExitedWarn" into "Exited".
        if (k % 3 == 0) st->Warn("w");
        if (k % 7 == 0) std::this_thread::sleep_for(100us);
        st->Get();
      }
    });
  }
  for (int k = 0; k < 100; ++k) {
    // Reads the table under its mutex while the tasks report, so that readers and writers overlap.
    std::lock_guard<std::mutex> l(table.CheckinMutex());
    table.TasksLocked();
  }
  // The tasks hold the table by reference, and their final words are complete only once they have
  // ended.
  for (auto& t : tasks) t.join();
  log::SetLevel(log::kInfo);
  for (int i = 0; i < 4; ++i) {
    auto w = table.getState("task" + std::to_string(i));
    EXPECT_TRUE(w == "ExitedWarn" || w == "Exited") << w;  // Exited when a timeout came last
  }
}

}  // namespace
}  // namespace rdz::health
