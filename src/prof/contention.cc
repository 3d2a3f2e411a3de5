// The block and mutex profiles: the profiler's side of the waiting hooks
// of the base module.
#include "base/contention.h"

#include <cmath>

#include "prof/prof.h"
#include "prof/records.h"

namespace rdz::prof {
namespace {

std::atomic<int64_t> gBlockRate{0};
std::atomic<int64_t> gMutexFraction{0};

EventTable& blockEvents() {
  static EventTable* t = new EventTable();  // lives until the process ends
  return *t;
}
EventTable& mutexEvents() {
  static EventTable* t = new EventTable();  // lives until the process ends
  return *t;
}

// Frames of the hook and of the base module's timer.
constexpr int kHookFrames = 2;

void onBlock(int64_t nanos) {
  int64_t rate = gBlockRate.load(std::memory_order_relaxed);
  if (rate <= 0 || nanos < 0) return;
  if (nanos >= rate) {
    blockEvents().Add(CurrentStack(kHookFrames), 1, static_cast<double>(nanos));
    return;
  }
  // A short wait is kept with probability nanos/rate and then stands for
  // rate/nanos waits like it.
  if (nanos == 0 || RandomUnit() * static_cast<double>(rate) > static_cast<double>(nanos)) return;
  blockEvents().Add(CurrentStack(kHookFrames), static_cast<double>(rate) / static_cast<double>(nanos),
                    static_cast<double>(rate));
}

void onMutex(int64_t nanos) {
  int64_t fraction = gMutexFraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  if (RandomU64() % static_cast<uint64_t>(fraction) != 0) return;
  auto f = static_cast<double>(fraction);
  mutexEvents().Add(CurrentStack(kHookFrames), f, f * static_cast<double>(nanos));
}

ProfileData contentionProfile(EventTable& t) {
  ProfileData p;
  p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.periodType = {"contentions", "count"};
  p.period = 1;
  for (auto& [stack, e] : t.Snapshot()) {
    p.samples.push_back(Sample{stack, {std::llround(e.first), std::llround(e.second)}, {}});
  }
  return p;
}

}  // namespace

void SetBlockProfileRate(int64_t nanos) {
  gBlockRate.store(nanos < 0 ? 0 : nanos, std::memory_order_relaxed);
  base::SetBlockHook(nanos > 0 ? onBlock : nullptr);
}
int64_t BlockProfileRate() { return gBlockRate.load(std::memory_order_relaxed); }

void SetMutexProfileFraction(int64_t fraction) {
  gMutexFraction.store(fraction < 0 ? 0 : fraction, std::memory_order_relaxed);
  base::SetMutexHook(fraction > 0 ? onMutex : nullptr);
}
int64_t MutexProfileFraction() { return gMutexFraction.load(std::memory_order_relaxed); }

ProfileData blockProfile() { return contentionProfile(blockEvents()); }
ProfileData mutexProfile() { return contentionProfile(mutexEvents()); }

}  // namespace rdz::prof
