// Test helper: counts heap allocations made through operator new by the
// thread that holds an AllocCounter, from its creation on.
#pragma once

#include <cstddef>

namespace rdz::accumulate::testutil {

class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;
  size_t Count() const;
  // False where the allocation functions cannot be replaced (the thread
  // sanitizer's runtime defines them itself); Count is then always 0.
  static bool Available();
};

}  // namespace rdz::accumulate::testutil
