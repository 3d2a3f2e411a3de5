// Call-stack capture for the profilers.
//
// CaptureStack walks the calling thread's stack into a caller's array. It
// may be called from a signal handler once InitStackCapture has run on an
// ordinary thread.
//
// The walk is the C++ runtime's own unwinder (the one exceptions use): it
// reads the unwind tables, follows signal frames, finds the tables of a
// loaded object without taking a lock, keeps no per-thread state that
// would need allocating on a thread's first walk, and is loaded with the
// program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz::prof {

// The deepest stack a profile records.
inline constexpr int kMaxFrames = 64;

// Walks once so that anything the unwinder sets up lazily is set up.
// Idempotent and thread-safe.
void InitStackCapture();

// Writes up to `max` return addresses of the calling thread, innermost
// first (the first is in the caller of CaptureStack), and returns how many.
// Async-signal-safe after InitStackCapture.
int CaptureStack(uintptr_t* pcs, int max);

}  // namespace rdz::prof
