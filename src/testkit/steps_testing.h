// The test kit's step recorder: the one to use wherever a test follows the
// steps a task reports through an observe hook, instead of sleeping. Its
// waits are bounded: a step that does not come fails the test with a
// message naming the step and the counts seen, rather than leaving the test
// hanging until the test runner kills it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

namespace rdz::testkit {

template <class Step>
class StepRecorder {
 public:
  // How long a wait may take before it fails the test: a bound for a
  // broken test, never a pause a passing test runs into.
  static constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(10);

  void operator()(Step s) {
    std::lock_guard l(mu_);
    ++counts_[s];
    cv_.notify_all();
  }
  // Waits until step `s` was reported at least `n` times in all. False
  // (and a test failure) when that did not happen within `limit`.
  bool Await(Step s, size_t n, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock l(mu_);
    if (cv_.wait_for(l, limit, [&] { return counts_[s] >= n; })) return true;
    ADD_FAILURE() << "step " << ::testing::PrintToString(s) << " was reported " << counts_[s]
                  << " times, not the awaited " << n << ", within " << limit.count() << " ms; seen: " << seenLocked();
    return false;
  }
  size_t Count(Step s) {
    std::lock_guard l(mu_);
    return counts_[s];
  }
  // Waits until `done` holds; it is called with a counting function under
  // the recorder's lock after every step. False (and a test failure) when
  // it did not hold within `limit`.
  bool AwaitUntil(const std::function<bool(const std::function<size_t(Step)>&)>& done,
                  std::chrono::milliseconds limit = kLimit) {
    std::unique_lock l(mu_);
    auto count = [this](Step s) { return counts_[s]; };
    if (cv_.wait_for(l, limit, [&] { return done(count); })) return true;
    ADD_FAILURE() << "the awaited steps did not come within " << limit.count() << " ms; seen: " << seenLocked();
    return false;
  }
  std::function<void(Step)> Hook() {
    return [this](Step s) { (*this)(s); };
  }

 private:
  std::string seenLocked() const {
    std::ostringstream out;
    for (const auto& [step, n] : counts_) {
      if (n > 0) out << ::testing::PrintToString(step) << " x" << n << " ";
    }
    return out.str();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Step, size_t> counts_;
};

}  // namespace rdz::testkit
