// Test harness for the accumulate task: runs accumulate() on a thread of
// its own with a fake wall clock, and steps that clock one tick at a time,
// waiting each time until the task has handled the tick (seen through the
// task's check-in state, which every tick reports to) and whatever it set
// off (a checkpoint, matrices held for one), and waits on its queue again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accumulate/accumulate_task.h"
#include "health/health.h"
#include "log/log.h"
#include "base/clock.h"
#include "testkit/chan_testing.h"
#include "testkit/fake_clock_testing.h"

namespace rdz::accumulate::testing {

using namespace std::chrono_literals;

inline base::WallTime At(telemetry::Ts sec, std::chrono::milliseconds ms = 0ms) {
  return base::WallTime(std::chrono::seconds(sec)) + ms;
}


class TaskHarness {
 public:
  // The clock starts at `start`; options.clock is replaced by the fake one.
  TaskHarness(AccumulateOptions options, base::WallTime start, std::string stateName = "accumulate")
      : TaskHarness(std::move(options), std::make_shared<testkit::FakeClock>(start), std::move(stateName)) {}
  // Runs the task on `clock`, from where it stands now.
  TaskHarness(AccumulateOptions options, std::shared_ptr<testkit::FakeClock> clock, std::string stateName = "accumulate")
      : clock_(std::move(clock)), table_(clock_) {
    options.clock = clock_;
    task_ = std::make_unique<AccumulateTask>(std::move(options));
    nextTick_ = firstTickAfter(clock_->Now());
    state_ = table_.Start(stateName);
    state_->Subscribe([this](const std::string& word) {
      std::lock_guard<std::mutex> l(mu_);
      words_.push_back(word);
      cv_.notify_all();
    });
  }
  ~TaskHarness() { Stop(); }

  AccumulateTask::Incoming& incoming() { return incoming_; }
  AccumulateTask::Outbound& outbound() { return outbound_; }
  testkit::FakeClock& clock() { return *clock_; }
  std::shared_ptr<testkit::FakeClock> sharedClock() { return clock_; }
  health::State& state() { return *state_; }
  AccumulateTask& task() { return *task_; }

  // Starts accumulate() and steps the clock until the task handles a tick
  // (ticks before it subscribed are lost). Returns the second of that tick.
  telemetry::Ts Start() {
    thread_ = std::thread([this] { task_->accumulate(incoming_, outbound_, *state_); });
    // The ticker sleeps on the fake clock as soon as it exists; the task
    // has subscribed once it waits on its incoming queue.
    clock_->AwaitSleepers(1);
    testkit::WaitForWaiters(incoming_);
    for (int i = 0; i < 10; ++i) {
      if (auto t = tryTick(2s)) return *t;
    }
    ADD_FAILURE() << "the task never handled a tick";
    return 0;
  }

  // Moves the clock to the next tick and waits until the task handled it.
  telemetry::Ts Tick() {
    auto t = tryTick(10s);
    if (!t) ADD_FAILURE() << "tick not handled";
    return t.value_or(0);
  }
  // Ticks until the handled tick's second is `second`.
  void TickTo(telemetry::Ts second) {
    while (lastTick_ < second) Tick();
  }
  telemetry::Ts LastTick() const { return lastTick_; }

  // Sends a batch and waits until the task has taken it and added it (it
  // waits on the queue again).
  void Send(telemetry::Batch b) {
    incoming_.Send(std::move(b));
    while (incoming_.Size() > 0 || incoming_.Waiters() == 0) std::this_thread::yield();
  }

  // The matrices the task has put on outbound so far.
  std::vector<telemetry::ObservationMatrix> Matrices() {
    std::vector<telemetry::ObservationMatrix> out;
    while (auto m = outbound_.TryRecv()) out.push_back(std::move(*m));
    return out;
  }

  std::vector<std::string> Words() {
    std::lock_guard<std::mutex> l(mu_);
    return words_;
  }

  // Closes incoming and waits for the task to save its state and return.
  void Stop() {
    if (!thread_.joinable()) return;
    incoming_.Close();
    thread_.join();
  }

 private:
  static base::WallTime firstTickAfter(base::WallTime t) {
    auto sec = std::chrono::floor<std::chrono::seconds>(t);
    base::WallTime tick = sec + 200ms;
    return tick < t ? tick + 1s : tick;
  }

  std::optional<telemetry::Ts> tryTick(std::chrono::milliseconds wait) {
    clock_->AwaitSleepers(1);
    size_t before;
    {
      std::lock_guard<std::mutex> l(mu_);
      before = words_.size();
    }
    base::WallTime t = nextTick_;
    clock_->Set(t);
    nextTick_ += 1s;
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, wait, [&] { return words_.size() > before; })) return std::nullopt;
    l.unlock();
    // The word comes before the snapshot and the checkpoints of the tick.
    while (incoming_.Waiters() == 0 || !task_->CheckpointIdle()) std::this_thread::yield();
    lastTick_ = telemetry::FromTimePoint(t);
    return lastTick_;
  }

  std::shared_ptr<testkit::FakeClock> clock_;
  std::unique_ptr<AccumulateTask> task_;
  AccumulateTask::Incoming incoming_{1024};
  AccumulateTask::Outbound outbound_{1024};
  health::TaskTable table_;  // the task's own table, on the fake clock
  std::shared_ptr<health::State> state_;
  std::thread thread_;
  base::WallTime nextTick_;
  telemetry::Ts lastTick_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> words_;
};

// The points of (host, name) over a list of matrices, in order.
inline std::vector<telemetry::DataPoint> PointsOf(const std::vector<telemetry::ObservationMatrix>& ms, uint64_t host,
                                                  const std::string& name) {
  std::vector<telemetry::DataPoint> out;
  for (const auto& m : ms) {
    if (const auto* p = m.Points(telemetry::ObservationKeyView{host, name})) out.insert(out.end(), p->begin(), p->end());
  }
  return out;
}

}  // namespace rdz::accumulate::testing
