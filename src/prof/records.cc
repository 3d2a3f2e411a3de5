/*
 * Captures the calling thread's stack as a table key and supplies per-thread random numbers.
 */
#include "prof/records.h"

#include <chrono>
#include <thread>

#include "prof/stack.h"

namespace rdz::prof {

Stack CurrentStack(int skip) {
  InitStackCapture();
  // The eight spare slots let a full kMaxFrames remain after dropping up to eight frames.
  uintptr_t pcs[kMaxFrames + 8];
  int n = CaptureStack(pcs, kMaxFrames + 8);
  ++skip;  // this function
  if (n <= skip) return {};
  return Stack(pcs + skip, pcs + std::min(n, skip + kMaxFrames));
}

uint64_t RandomU64() {
  // xorshift64*, seeded per thread from the time and the thread's address.
  thread_local uint64_t state = [] {
    uint64_t s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s ^= reinterpret_cast<uintptr_t>(&s) * 0x9E3779B97F4A7C15ull;
    // Zero would stay zero through every shift and xor.
    return s == 0 ? 1 : s;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// The top 53 bits plus one span 1 to 2^53, so the result can be 1 but not 0.
double RandomUnit() { return (static_cast<double>(RandomU64() >> 11) + 1) * 0x1.0p-53; }

}  // namespace rdz::prof
