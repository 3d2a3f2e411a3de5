// Clock: the one source of time of the program, and a fake for tests.
//
// Everything that reads the time, waits for a point in time or arms a timer
// takes a Clock, so that tests can move time step by step instead of
// sleeping. A Clock has two readings: the wall clock (what timestamps and
// wall-clock-aligned ticks use; it may be stepped) and a monotonic clock
// (what time-outs, retry pauses and uptime use; it never jumps).
//
// Timers armed with AfterFunc run their function on one of the clock's few
// timer threads (one for the fake clock), never on a thread of their own, so
// a timer function should be short (close a descriptor, cancel a token, send
// on a channel that has room).
//
// Thread-safety: clocks may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancel.h"

namespace rdz::base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class TimerQueue;

// A function armed to run once at a monotonic instant.
class Timer {
 public:
  // Prevents the function from running. True when it did (the timer had
  // neither fired nor been stopped); false when the function already ran or
  // is running.
  bool Stop();

 private:
  friend class TimerQueue;
  // Takes the function out (unless stopped) and runs it.
  void fire();
  std::mutex mu_;
  bool done_ = false;
  std::function<void()> fn_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual WallTime Now() = 0;
  // The current monotonic time.
  virtual MonoTime Monotonic() = 0;
  // Waits until the wall clock reads `t` or later and returns true; returns
  // false as soon as `cancel` (when given) is cancelled, even before `t`.
  // A step of the wall clock shortens or lengthens the wait as needed.
  virtual bool SleepUntil(WallTime t, CancelToken* cancel = nullptr) = 0;
  // The same on the monotonic clock.
  virtual bool SleepUntilMono(MonoTime t, CancelToken* cancel = nullptr) = 0;
  // Runs `fn` once on a timer thread of the clock `delay` from now
  // (monotonic), unless the returned timer is stopped first.
  virtual std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;

  // Waits for `d` on the monotonic clock.
  bool SleepFor(Duration d, CancelToken* cancel = nullptr) { return SleepUntilMono(Monotonic() + d, cancel); }
};

// The process's clocks: CLOCK_REALTIME and CLOCK_MONOTONIC. Its timer
// threads (four) start with the first timer and live until the process ends.
std::shared_ptr<Clock> RealClock();

// A clock that only moves when the test moves it. Set and Advance move wall
// and monotonic time together; StepWall steps the wall clock alone, as an
// operator or a time daemon would. Sleepers wake when the time comes to
// their instant, or when their token is cancelled; timers that come due run
// on the fake's own timer thread, and Set, Advance and StepWall return only
// after they have run (so a timer function must not wait for the thread
// that moves time).
class FakeClock final : public Clock {
 public:
  // Starts at wall time `start`; the monotonic reading starts at an
  // arbitrary fixed instant.
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() override;
  MonoTime Monotonic() override;
  bool SleepUntil(WallTime t, CancelToken* cancel = nullptr) override;
  bool SleepUntilMono(MonoTime t, CancelToken* cancel = nullptr) override;
  std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

  // Moves the wall time to `t` (never backwards) and the monotonic time by
  // the same amount, wakes every sleeper whose instant has come and runs
  // every timer that came due. Woken sleepers no longer count as sleeping on
  // return.
  void Set(WallTime t);
  void Advance(Duration d);
  // Sets the wall time to `t`, forwards or backwards; the monotonic time
  // stays where it is.
  void StepWall(WallTime t);

  // Blocks until at least `n` threads are sleeping (for an instant still in
  // the future). Tests use it to know that a task has finished its step.
  void AwaitSleepers(size_t n);
  size_t Sleepers();
  // The wall-clock instant at which the first sleeper wakes unless the time
  // is moved otherwise, if any.
  std::optional<WallTime> NextWake();
  // Blocks until at least `n` timers are armed (neither run nor stopped).
  void AwaitTimers(size_t n);

 private:
  struct Sleeper {
    bool mono = false;
    WallTime wallUntil;
    MonoTime monoUntil;
    Chan<std::monostate> wake{0};
  };
  bool sleep(Sleeper& s, CancelToken* cancel);
  bool dueLocked(const Sleeper& s) const { return s.mono ? s.monoUntil <= mono_ : s.wallUntil <= now_; }
  void wakeDue();

  std::mutex mu_;
  std::condition_variable changed_;
  WallTime now_;
  MonoTime mono_;
  std::list<Sleeper*> sleepers_;
  std::unique_ptr<TimerQueue> timers_;
};

}  // namespace rdz::base

namespace rdz {
using base::Clock;
}  // namespace rdz
