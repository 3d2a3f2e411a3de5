// Clock: the wall clock as the pacing code sees it, and a fake for tests.
//
// Everything that waits for a point in wall-clock time (the ticker's source
// clock, task watchdogs, retry pauses) goes through a Clock so that tests can
// drive time step by step without sleeping.
//
// Thread-safety: both clocks may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/chan.h"

namespace rdz::ticker {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
// A channel that is only ever closed, used to cut a sleep short.
using Signal = Chan<std::monostate>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual TimePoint Now() = 0;
  // Waits until the wall clock reads `t` or later and returns true; returns
  // false as soon as `cancel` (when given) is closed, even before `t`.
  virtual bool SleepUntil(TimePoint t, Signal* cancel = nullptr) = 0;

  bool SleepFor(Duration d, Signal* cancel = nullptr) { return SleepUntil(Now() + d, cancel); }
};

// The process's wall clock (CLOCK_REALTIME). Sleeps end at absolute
// wall-clock instants: an uncancellable sleep uses clock_nanosleep with
// TIMER_ABSTIME; a cancellable one waits on the signal and re-reads the wall
// clock on every wake-up, so a clock step shortens or lengthens it as needed.
std::shared_ptr<Clock> RealClock();

// A clock that only moves when the test moves it. Sleepers wake when Set or
// Advance brings the time to their instant, or when their signal closes.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() override;
  bool SleepUntil(TimePoint t, Signal* cancel = nullptr) override;

  // Moves the time to `t` (never backwards) and wakes every sleeper whose
  // instant has come. Woken sleepers no longer count as sleeping on return.
  void Set(TimePoint t);
  void Advance(Duration d);

  // Blocks until at least `n` threads are sleeping (for an instant still in
  // the future). Tests use it to know that a task has finished its step.
  void AwaitSleepers(size_t n);
  size_t Sleepers();
  // The earliest instant a sleeper waits for, if any.
  std::optional<TimePoint> NextWake();

 private:
  struct Sleeper {
    TimePoint until;
    Signal wake{0};
  };

  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::list<Sleeper*> sleepers_;
};

}  // namespace rdz::ticker
