// Channel helpers for tests.
#pragma once

#include <cstddef>
#include <thread>

#include "base/chan.h"

namespace rdz::testkit {

// Returns once at least `n` operations are blocked on `c` (Send, Recv or a
// Select case): the way a test learns that another thread has reached its
// wait, without sleeping.
inline void WaitForWaiters(base::ChanBase& c, size_t n = 1) {
  while (c.Waiters() < n) std::this_thread::yield();
}

}  // namespace rdz::testkit
