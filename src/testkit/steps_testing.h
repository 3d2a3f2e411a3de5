// A recorder of the steps a task reports through an observe hook, which a
// test waits on instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace rdz::testkit {

template <class Step>
class StepRecorder {
 public:
  void operator()(Step s) {
    std::lock_guard l(mu_);
    ++counts_[s];
    cv_.notify_all();
  }
  // Waits until step `s` was reported at least `n` times in all; false
  // after `limit` of real time (a bound for a failing test, not a pause).
  bool Await(Step s, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return counts_[s] >= n; });
  }
  size_t Count(Step s) {
    std::lock_guard l(mu_);
    return counts_[s];
  }
  std::function<void(Step)> Hook() {
    return [this](Step s) { (*this)(s); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Step, size_t> counts_;
};

}  // namespace rdz::testkit
