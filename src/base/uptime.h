// The process uptime counter: whole seconds since the counter started.
//
// Start-up calls StartUptimeCounter once, at program start. Its task waits
// for one-second ticks measured from that moment on the monotonic clock,
// discards the first tick, and adds one on every further tick, so the
// counter reads N about N + 1 seconds after start (0 during the first two
// seconds). Ticks missed while the task was delayed are not made up.
//
// Threading: the counter is written only by the task (atomic add) and read
// by any thread with GetUptimeSeconds (one atomic load, cheap enough for
// every socket read).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rdz::base {

// The counter's current value.
uint32_t GetUptimeSeconds();

// Starts the counting task on a thread of its own, which runs until the
// process ends. Only the first call in a process starts it.
void StartUptimeCounter();

// The monotonic time source of the counting loop (a fake in tests).
class MonotonicSleeper {
 public:
  virtual ~MonotonicSleeper() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Returns at `t` or later; false asks the loop to stop.
  virtual bool SleepUntil(std::chrono::steady_clock::time_point t) = 0;
};

// The counting loop itself: counts into `counter` until the sleeper asks it
// to stop.
void RunUptimeCounter(std::atomic<uint32_t>& counter, MonotonicSleeper& sleeper);

}  // namespace rdz::base

namespace rdz {
using base::GetUptimeSeconds;
}  // namespace rdz
