// Waiting hooks and the project's mutex.
//
// Two process-wide hooks let a profiler learn how long threads wait: the
// block hook hears of every wait of a channel operation or a select that
// had to block, the mutex hook of every wait for a contended Mutex. Both
// are null unless a profiler installs them; with a null hook the cost is
// one relaxed atomic load. A hook runs on the thread that waited, right
// after the wait, with the time waited in nanoseconds; it must not wait on
// channels or lock a base::Mutex itself.
//
// This module knows nothing of the profiler: the profiler installs the
// hooks.
//
// Threading: hooks may be set and cleared from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace rdz::base {

using WaitHook = void (*)(int64_t waitedNanos);

namespace detail {
extern std::atomic<WaitHook> gBlockHook;
extern std::atomic<WaitHook> gMutexHook;
// Calls `hook` with the time since `start`. Out of line: a profiler that
// records the stack drops this frame and the hook's.
void reportWait(WaitHook hook, std::chrono::steady_clock::time_point start);
}  // namespace detail

inline void SetBlockHook(WaitHook h) { detail::gBlockHook.store(h, std::memory_order_relaxed); }
inline void SetMutexHook(WaitHook h) { detail::gMutexHook.store(h, std::memory_order_relaxed); }

// Times one blocking wait from construction to destruction, when the block
// hook is set at construction.
class BlockTimer {
 public:
  BlockTimer() : hook_(detail::gBlockHook.load(std::memory_order_relaxed)) {
    if (hook_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~BlockTimer() {
    if (hook_ != nullptr) detail::reportWait(hook_, start_);
  }
  BlockTimer(const BlockTimer&) = delete;
  BlockTimer& operator=(const BlockTimer&) = delete;

 private:
  WaitHook hook_;
  std::chrono::steady_clock::time_point start_;
};

// A std::mutex that reports contention to the mutex hook: with the hook
// set, lock tries first and times only a lock that had to wait.
class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    WaitHook h = detail::gMutexHook.load(std::memory_order_relaxed);
    if (h == nullptr) {
      mu_.lock();
      return;
    }
    if (mu_.try_lock()) return;
    auto start = std::chrono::steady_clock::now();
    mu_.lock();
    detail::reportWait(h, start);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace rdz::base
