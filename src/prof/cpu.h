// The CPU profiler: SIGPROF at 100 Hz of the process's CPU time.
//
// While a profile runs, a process CPU-time interval timer (ITIMER_PROF)
// raises SIGPROF every 10 ms of CPU time used by the process; the handler
// records the interrupted thread's stack into a preallocated lock-free ring
// and a collector thread adds the stacks up. Stop writes the profile: sample
// types samples/count and cpu/nanoseconds, period 10 ms of cpu.
//
// One profile at a time in the process, kept in globals: the timer and the
// SIGPROF disposition are the process's, and the handler can reach nothing
// else. Start installs the signal handler and arms the timer, keeping what
// was there before; Stop disarms the timer and puts the previous timer and
// SIGPROF disposition back.
//
// Threading: Start and Stop may be called from any thread (one profile at a
// time is enforced, not assumed).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace rdz::prof {

inline constexpr int kCpuHz = 100;
inline constexpr int64_t kCpuPeriodNanos = 1'000'000'000 / kCpuHz;

// Starts the profile. Fails with "cpu profiling already in use" while
// another one runs, or with the system's error when the timer or the
// handler cannot be set.
Status StartCpuProfile();

// Stops the running profile and returns it (gzip-compressed). Fails when
// none runs.
Result<std::string> StopCpuProfile();

// Samples the handler could not record because the ring was full (for
// tests and diagnostics).
uint64_t CpuSamplesLost();

}  // namespace rdz::prof
