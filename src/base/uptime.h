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

#include "base/clock.h"

namespace rdz::base {

// The counter's current value.
uint32_t GetUptimeSeconds();

// Starts the counting task on a thread of its own, which runs until the
// process ends. Only the first call in a process starts it.
void StartUptimeCounter();

// The counting loop itself: counts into `counter` on the monotonic time of
// `clock` until `stop` (when given) is cancelled.
void RunUptimeCounter(std::atomic<uint32_t>& counter, Clock& clock, CancelToken* stop = nullptr);

}  // namespace rdz::base

namespace rdz {
using base::GetUptimeSeconds;
}  // namespace rdz
