#include "net/cancel.h"

#include <pthread.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace rdz::net {

void CancelToken::Cancel(Error reason) {
  // runMu_ is taken before the callbacks leave the table, so a Remove that
  // no longer finds its callback there waits until it has run.
  std::lock_guard<std::mutex> r(runMu_);
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reason_) return;
    reason_ = std::move(reason);
    run.swap(callbacks_);
  }
  for (auto& [id, fn] : run) fn();
}

bool CancelToken::Canceled() const {
  std::lock_guard<std::mutex> l(mu_);
  return reason_.has_value();
}

std::optional<Error> CancelToken::Reason() const {
  std::lock_guard<std::mutex> l(mu_);
  return reason_;
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!reason_) {
      uint64_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::Remove(uint64_t id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (callbacks_.erase(id) > 0) return;
  }
  // Cancel took it: wait until the callbacks have run.
  std::lock_guard<std::mutex> r(runMu_);
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (done_) return false;
  done_ = true;
  fn_ = nullptr;
  return true;
}

// The pending timers, ordered by due time, served by one thread that starts
// with the first timer and lives until the process ends.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue;  // never destroyed: timers may be armed during exit
    return *q;
  }

  void Add(std::chrono::steady_clock::time_point due, std::shared_ptr<Timer> t) {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    pending_.emplace(due, std::move(t));
    cv_.notify_one();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = pending_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      std::shared_ptr<Timer> t = std::move(it->second);
      pending_.erase(it);
      l.unlock();
      t->fire();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Timer>> pending_;
};

void Timer::fire() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return;
    done_ = true;
    f = std::move(fn_);
  }
  std::thread([f = std::move(f)] { f(); }).detach();
}

std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) {
  auto t = std::make_shared<Timer>();
  t->fn_ = std::move(fn);
  TimerQueue::Get().Add(std::chrono::steady_clock::now() + delay, t);
  return t;
}

}  // namespace rdz::net
