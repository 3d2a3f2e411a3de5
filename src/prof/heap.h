// The heap sampler behind the replacement operator new (hooks.cc).
//
// Each thread counts down the bytes it allocates from a randomly drawn
// distance (exponential, with the sampling rate as its mean); the
// allocation that takes the count below zero is sampled: its stack and size
// are recorded under its address, so that its deletion can be found again.
// Deletion looks the address up in a small counting filter first, so only
// addresses that may have been sampled take the lock.
//
// The fast paths are inline here so that the hooks cost one thread-local
// subtract and compare per allocation and one table load per deletion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rdz::prof::heap {

// Bytes this thread may still allocate before its next sample.
extern constinit thread_local int64_t tBytesUntilSample __attribute__((tls_model("initial-exec")));

// The counting filter of sampled addresses.
inline constexpr int kFilterBits = 18;
extern std::atomic<uint8_t> gFilter[1 << kFilterBits];

inline size_t filterSlot(const void* p) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kFilterBits));
}

// Called when the count went below zero, after `p` (of `size` bytes) was
// allocated: samples it (unless this is the thread's first allocation) and
// draws the next distance.
void SampleSlow(void* p, size_t size);
// Called before a possibly sampled `p` is freed.
void FreeSlow(void* p);
// The thread-creation hook: records the calling thread's stack.
void RecordThreadCreate();
// Marks the hooks as linked (they call it at start-up).
void MarkHooksLinked();

inline void OnAlloc(void* p, size_t size) {
  if ((tBytesUntilSample -= static_cast<int64_t>(size)) < 0) [[unlikely]]
    SampleSlow(p, size);
}
inline void OnFree(void* p) {
  if (p != nullptr && gFilter[filterSlot(p)].load(std::memory_order_relaxed) != 0) [[unlikely]]
    FreeSlow(p);
}

}  // namespace rdz::prof::heap
