// ByteBudget: a bound on the bytes held by items on their way between
// threads (the batches waiting in a queue, say), where a count of items
// alone says too little because items differ in size by orders of
// magnitude. A producer takes an item's bytes before handing it on and
// drops the item when they do not fit; the consumer gives them back when it
// takes the item.
//
// Thread-safe and lock-free: any number of producers and consumers.
#pragma once

#include <atomic>
#include <cstddef>

namespace rdz::base {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` when the held total stays within the limit; otherwise
  // takes nothing and returns false.
  bool TryTake(size_t bytes) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken earlier.
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace rdz::base
