#include "base/uptime.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace rdz::base {
namespace {

std::atomic<uint32_t> gUptime{0};

class RealSleeper final : public MonotonicSleeper {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::chrono::steady_clock::time_point t) override {
    // steady_clock is CLOCK_MONOTONIC on Linux.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return true;
  }
};

}  // namespace

uint32_t GetUptimeSeconds() { return gUptime.load(std::memory_order_relaxed); }

void RunUptimeCounter(std::atomic<uint32_t>& counter, MonotonicSleeper& sleeper) {
  using std::chrono::seconds;
  const auto start = sleeper.Now();
  // The first tick only starts the count.
  if (!sleeper.SleepUntil(start + seconds(1))) return;
  int64_t tick = 1;
  for (;;) {
    // The next tick is the first one after now: a delay skips ticks.
    const int64_t passed = std::chrono::duration_cast<seconds>(sleeper.Now() - start).count();
    tick = std::max(tick + 1, passed + 1);
    if (!sleeper.SleepUntil(start + seconds(tick))) return;
    counter.fetch_add(1, std::memory_order_relaxed);
  }
}

void StartUptimeCounter() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "uptime");
      RealSleeper s;
      RunUptimeCounter(gUptime, s);
    });
    t.detach();
  });
}

}  // namespace rdz::base
