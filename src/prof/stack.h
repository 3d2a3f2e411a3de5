// Call-stack capture for the profilers.
//
// CaptureStack walks the calling thread's stack into a caller's array. It
// may be called from a signal handler once InitStackCapture has run on an
// ordinary thread (the unwinder is loaded and its caches are warmed there,
// never inside a handler).
//
// The unwinder is libunwind, loaded privately (RTLD_LOCAL) so that its
// exception-unwinding entry points never stand in for the C++ runtime's;
// when it cannot be loaded the C library's backtrace is used instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz::prof {

// The deepest stack a profile records.
inline constexpr int kMaxFrames = 64;

// Loads and warms up the unwinder. Idempotent and thread-safe.
void InitStackCapture();

// Writes up to `max` return addresses of the calling thread, innermost
// first (the first is in the caller of CaptureStack), and returns how many. Async-signal-safe after InitStackCapture.
int CaptureStack(uintptr_t* pcs, int max);

}  // namespace rdz::prof
