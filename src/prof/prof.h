// The runtime profiler: its process-wide settings and the profiles it
// writes, besides the CPU profile (cpu.h).
//
// Kinds of profile ("type words"):
//   heap          sampled allocations through the replacement operator new
//                 (hooks.cc): alloc_objects, alloc_space, inuse_objects,
//                 inuse_space, scaled up to estimate every allocation
//   block         waits on channels and selects longer than the sampling
//                 rate allows to pass: contentions, delay
//   mutex         waits for a contended base::Mutex, one in `fraction`
//                 sampled: contentions, delay
//   tasks         the current stack of every thread, grouped by stack, with
//                 the thread names as labels: threads
//   threadcreate  where each thread was started: threadcreate
// Every profile is a gzip-compressed profile.proto message (profile.h).
//
// The heap and thread-creation records come from hooks linked only into
// the daemon and the profiler's tests (never into sanitizer builds, which
// have allocators of their own); without them those profiles are empty.
//
// The settings and the samplers' records are global: they are read by the
// replacement operator new and the thread-start hook, which every
// allocation and thread in the process goes through and which cannot be
// handed an object.
//
// Threading: the setters are meant for one task (the profiler); everything
// here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::prof {

// The mean number of bytes between two sampled allocations, unless changed.
inline constexpr int64_t kDefaultHeapSampleRate = 524288;
// The settings while a profile of the kind is collected.
inline constexpr int64_t kHeapProfilingSampleRate = 4096;
inline constexpr int64_t kBlockProfilingRate = 10;
inline constexpr int64_t kMutexProfilingFraction = 10;

// True for the type words above and "cpu".
bool IsProfileType(std::string_view type);

// Sets the mean bytes between heap samples (0: no sampling) and returns the
// previous rate. Threads pick up a new rate at their next sample.
int64_t SetHeapSampleRate(int64_t bytes);
int64_t HeapSampleRate();

// Blocking events of d nanoseconds are recorded with probability
// min(1, d/rate); 0 records none.
void SetBlockProfileRate(int64_t nanos);
int64_t BlockProfileRate();

// One contention event in `fraction` (on average) is recorded; 0 records
// none.
void SetMutexProfileFraction(int64_t fraction);
int64_t MutexProfileFraction();

// True when the allocation and thread-start hooks are linked in.
bool HooksLinked();

// The current profile of a kind other than "cpu", gzip-compressed.
Result<std::string> WriteProfile(std::string_view type);

}  // namespace rdz::prof
