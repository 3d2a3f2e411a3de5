#include "base/timer_queue.h"

#include <pthread.h>

namespace rdz::base {

void TimerQueue::loop() {
  pthread_setname_np(pthread_self(), "timers");
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (pending_.empty()) {
      idle_.notify_all();
      cv_.wait(l);
      continue;
    }
    auto it = pending_.begin();
    if (now_() < it->first) {
      // Only the waiters for idleness are told: waking the other timer
      // threads here would have them wake each other for ever.
      idle_.notify_all();
      if (realTime_) {
        // A copy: while the lock is released another timer thread may run
        // this timer and free its entry.
        const auto until = it->first;
        cv_.wait_until(l, until);
      } else {
        cv_.wait(l);
      }
      continue;
    }
    std::shared_ptr<Timer> t = std::move(it->second);
    pending_.erase(it);
    ++running_;
    l.unlock();
    t->fire();
    t.reset();
    l.lock();
    --running_;
  }
}

}  // namespace rdz::base
