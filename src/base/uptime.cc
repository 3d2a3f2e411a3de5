#include "base/uptime.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace rdz::base {
namespace {

std::atomic<uint32_t> gUptime{0};

}  // namespace

uint32_t GetUptimeSeconds() { return gUptime.load(std::memory_order_relaxed); }

void RunUptimeCounter(std::atomic<uint32_t>& counter, Clock& clock, CancelToken* stop) {
  using std::chrono::seconds;
  const auto start = clock.Monotonic();
  // The first tick only starts the count.
  if (!clock.SleepUntilMono(start + seconds(1), stop)) return;
  int64_t tick = 1;
  for (;;) {
    // The next tick is the first one after now: a delay skips ticks.
    const int64_t passed = std::chrono::duration_cast<seconds>(clock.Monotonic() - start).count();
    tick = std::max(tick + 1, passed + 1);
    if (!clock.SleepUntilMono(start + seconds(tick), stop)) return;
    counter.fetch_add(1, std::memory_order_relaxed);
  }
}

void StartUptimeCounter() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "uptime");
      RunUptimeCounter(gUptime, *RealClock());
    });
    t.detach();
  });
}

}  // namespace rdz::base
