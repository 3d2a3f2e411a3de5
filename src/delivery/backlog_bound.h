// The backlog bound: how many work units the delivery backlog may hold.
// It starts at the `backlog` option and is raised once, to `backlog` +
// `backlog-extra`, when the accumulator starts to see delayed metrics, whose
// intervals arrive late and in bursts. It never shrinks again.
//
// Thread-safety: Len and Expand may be called from any thread (the
// dispatcher reads, the accumulate task raises); Capacity never changes.
#pragma once

#include <mutex>

namespace rdz::delivery {

// Below this capacity a warning is logged at creation.
inline constexpr int kMinBacklogCapacity = 12;

class AggregatorBacklog {
 public:
  // length = backlog, capacity = backlog + backlogExtra. Logs a warning
  // when the capacity is below kMinBacklogCapacity and carries on.
  AggregatorBacklog(int backlog, int backlogExtra);

  // The number of units the backlog may hold now.
  int Len() const;
  // The most Len can become.
  int Capacity() const { return capacity_; }
  // Raises Len to Capacity (logging the change) unless it is there already.
  void Expand();

 private:
  mutable std::mutex mu_;
  int length_;
  const int capacity_;
};

}  // namespace rdz::delivery
