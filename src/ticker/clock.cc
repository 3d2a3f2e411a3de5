/*
 * Implements sleeping until a wall-clock instant, once on the system clock and once on a clock
 * moved by hand. A fake sleeper puts itself on a shared list and waits on its own signal; Set
 * moves the time, closes the signals that are due and drops their entries. The condition variable
 * announces each change of the list to AwaitSleepers.
 */
#include "ticker/clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace rdz::ticker {
namespace {

class realClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(TimePoint t, Signal* cancel) override {
    if (cancel == nullptr) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      // An instant before the epoch counts as past; clock_nanosleep would reject the negative
      // fields.
      if (ns < 0) return true;
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      // The deadline is absolute, so a restart after a signal does not lengthen the sleep.
      while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      return true;
    }
    for (;;) {
      auto now = std::chrono::system_clock::now();
      if (now >= t) return true;
      std::optional<std::monostate> v;
      // The wait itself runs on the steady clock. When it times out, the loop compares the wall
      // clock again, as that may have been set back meanwhile.
      auto deadline = std::chrono::steady_clock::now() + (t - now);
      if (base::SelectUntil(deadline, OnRecv(cancel, v)) == 0) return false;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<realClock>();
  return clock;
}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

bool FakeClock::SleepUntil(TimePoint t, Signal* cancel) {
  Sleeper s;
  s.until = t;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked before the time, so a closed signal wins even when `t` has passed.
    if (cancel != nullptr && cancel->Closed()) return false;
    if (t <= now_) return true;
    sleepers_.push_back(&s);
    changed_.notify_all();
  }
  std::optional<std::monostate> v;
  int fired = cancel == nullptr ? (s.wake.Recv(), 0) : Select(OnRecv(s.wake, v), OnRecv(cancel, v));
  if (fired == 0) return true;
  std::lock_guard<std::mutex> l(mu_);
  // Woken by the cancel signal; the time may have come at the same moment.
  auto it = std::find(sleepers_.begin(), sleepers_.end(), &s);
  // Set has already taken the entry out, so the instant came and the sleep counts as complete.
  if (it == sleepers_.end()) return true;
  sleepers_.erase(it);
  changed_.notify_all();
  return false;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  if (t > now_) now_ = t;
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if ((*it)->until <= now_) {
      (*it)->wake.Close();
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
  changed_.notify_all();
}

void FakeClock::Advance(Duration d) {
  TimePoint t;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The lock is released before Set, which takes the same mutex.
    t = now_ + d;
  }
  Set(t);
}

void FakeClock::AwaitSleepers(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait(l, [&] { return sleepers_.size() >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_.size();
}

std::optional<TimePoint> FakeClock::NextWake() {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<TimePoint> out;
  for (Sleeper* s : sleepers_) {
    if (!out || s->until < *out) out = s->until;
  }
  return out;
}

}  // namespace rdz::ticker
