#include "accumulate/alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocs = 0;
}  // namespace

// Replaces the global allocation functions of the test binary; everything
// else behaves as the default ones.
void* operator new(size_t n) {
  if (tCounting) ++tAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace rdz::accumulate::testutil {

AllocCounter::AllocCounter() {
  tAllocs = 0;
  tCounting = true;
}
AllocCounter::~AllocCounter() { tCounting = false; }
size_t AllocCounter::Count() const { return tAllocs; }

}  // namespace rdz::accumulate::testutil
