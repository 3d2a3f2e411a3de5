// Clock: the one source of time of the program.
//
// Everything that reads the time, waits for a point in time or arms a timer
// takes a Clock, so that tests can move time step by step instead of
// sleeping (the test kit's FakeClock). A Clock has two readings: the wall
// clock (what timestamps and wall-clock-aligned ticks use; it may be
// stepped) and a monotonic clock (what time-outs, retry pauses and uptime
// use; it never jumps).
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

}  // namespace rdz::base

namespace rdz {
using base::Clock;
}  // namespace rdz
