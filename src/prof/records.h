// Stack-keyed tables shared by the profiles that count events per stack
// (internal to the profiler).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "prof/profile.h"

namespace rdz::prof {

using Stack = std::vector<uintptr_t>;

// The calling thread's stack without its innermost `skip` frames.
Stack CurrentStack(int skip);

// A uniformly random 64-bit number (per-thread generator).
uint64_t RandomU64();
// A uniformly random number in (0, 1].
double RandomUnit();

// Counts and totals per stack, for the block, mutex and threadcreate
// profiles.
class EventTable {
 public:
  void Add(Stack stack, double count, double total) {
    std::lock_guard l(mu_);
    auto& e = events_[std::move(stack)];
    e.first += count;
    e.second += total;
  }
  std::map<Stack, std::pair<double, double>> Snapshot() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::map<Stack, std::pair<double, double>> events_;
};

}  // namespace rdz::prof
