// TimerQueue: the pending timers of one clock and the threads that run them.
//
// Part of the clock machinery (the real clock and the test kit's fake clock
// use it); other code arms timers through Clock::AfterFunc.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace rdz::base {

// The pending timers of one clock, ordered by due time and served by a
// fixed set of threads, started with the first timer. With a real clock the
// threads wait for the first due time on the steady clock; with a fake one
// they wait until the fake moves (Poke).
class TimerQueue {
 public:
  TimerQueue(std::function<MonoTime()> now, bool realTime, size_t threads)
      : now_(std::move(now)), realTime_(realTime), nThreads_(threads) {}
  ~TimerQueue() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Timer> Add(MonoTime due, std::function<void()> fn) {
    auto t = std::make_shared<Timer>();
    t->fn_ = std::move(fn);
    {
      std::lock_guard<std::mutex> l(mu_);
      while (threads_.size() < nThreads_) threads_.emplace_back([this] { loop(); });
      pending_.emplace(due, t);
    }
    cv_.notify_all();
    idle_.notify_all();
    return t;
  }

  // The time moved: look at the queue again.
  void Poke() {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
  }

  // Blocks until no timer is due and no timer function is running.
  void WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [&] { return running_ == 0 && (pending_.empty() || now_() < pending_.begin()->first); });
  }

  // Blocks until at least `n` timers are armed (neither run nor stopped).
  void AwaitArmed(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [&] {
      size_t armed = 0;
      for (auto& [due, t] : pending_) {
        std::lock_guard<std::mutex> tl(t->mu_);
        if (!t->done_) ++armed;
      }
      return armed >= n;
    });
  }

 private:
  void loop();

  const std::function<MonoTime()> now_;
  const bool realTime_;
  const size_t nThreads_;
  std::mutex mu_;
  std::condition_variable cv_;    // the timer threads wait on it
  std::condition_variable idle_;  // WaitIdle and AwaitArmed wait on it
  bool stop_ = false;
  size_t running_ = 0;  // timer functions running now
  std::multimap<MonoTime, std::shared_ptr<Timer>> pending_;
  std::vector<std::thread> threads_;
};

}  // namespace rdz::base
