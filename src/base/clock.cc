#include "base/clock.h"


#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "base/timer_queue.h"

namespace rdz::base {

bool Timer::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (done_) return false;
  done_ = true;
  fn_ = nullptr;
  return true;
}

void Timer::fire() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return;
    done_ = true;
    f = std::move(fn_);
  }
  f();
}

namespace {

constexpr size_t kRealTimerThreads = 4;

timespec toTimespec(Duration sinceEpoch) {
  auto ns = sinceEpoch.count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

class realClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(WallTime t, CancelToken* cancel) override {
    if (cancel == nullptr) {
      timespec ts = toTimespec(t.time_since_epoch());
      while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      return true;
    }
    // Waits on the token with a monotonic deadline and re-reads the wall
    // clock on every wake-up, so a clock step changes the wait accordingly.
    for (;;) {
      auto now = std::chrono::system_clock::now();
      if (now >= t) return true;
      if (!SleepUntilMono(std::chrono::steady_clock::now() + (t - now), cancel)) return false;
    }
  }

  bool SleepUntilMono(MonoTime t, CancelToken* cancel) override {
    if (cancel == nullptr) {
      // steady_clock is CLOCK_MONOTONIC on Linux.
      timespec ts = toTimespec(t.time_since_epoch());
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      return true;
    }
    std::optional<std::monostate> v;
    return SelectUntil(t, OnRecv(cancel->Done(), v)) != 0;
  }

  std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    // Never destroyed: timers may be armed while the process exits. A few
    // threads, so that one slow timer function (a cancellation that hangs,
    // watched by a stack-dump timer of its own) does not hold up the rest.
    static TimerQueue* q = new TimerQueue([] { return std::chrono::steady_clock::now(); }, true, kRealTimerThreads);
    return q->Add(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<realClock>();
  return clock;
}

}  // namespace rdz::base
