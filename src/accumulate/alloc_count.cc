/*
 * Counts calls to operator new per thread by replacing the global allocation functions, which pass
 * through to malloc and free; the counter and its switch are thread-local, so other threads do not
 * disturb a count.
 */
#include "accumulate/alloc_count.h"

#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RDZ_NO_ALLOC_HOOK 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RDZ_NO_ALLOC_HOOK 1
#endif

namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocs = 0;
}  // namespace

#ifndef RDZ_NO_ALLOC_HOOK

// Replaces the global allocation functions of the test binary; everything
// else behaves as the default ones.
void* operator new(size_t n) {
  if (tCounting) ++tAllocs;
  // malloc(0) may return null, which would be taken for exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace rdz::accumulate::testutil {

AllocCounter::AllocCounter() {
  // The count is shared by all counters of the thread, so a nested one would reset it.
  tAllocs = 0;
  tCounting = true;
}
AllocCounter::~AllocCounter() { tCounting = false; }
size_t AllocCounter::Count() const { return tAllocs; }

bool AllocCounter::Available() {
#ifdef RDZ_NO_ALLOC_HOOK
  return false;
#else
  return true;
#endif
}

}  // namespace rdz::accumulate::testutil
