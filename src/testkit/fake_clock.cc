/*
 * Keeps a wall and a monotonic reading under one mutex and moves them only on request. A sleeper
 * registers itself in a list and blocks on its own channel; each move updates the readings, closes
 * the channels of sleepers now due, then has the timer queue run what is due. The queue reads its
 * time back through Monotonic().
 */
#include "testkit/fake_clock_testing.h"

#include <algorithm>

#include "base/timer_queue.h"

namespace rdz::testkit {

FakeClock::FakeClock(WallTime start)
    : now_(start),
      mono_(MonoTime(std::chrono::hours(1000))),
      timers_(std::make_unique<TimerQueue>([this] { return Monotonic(); }, false, 1)) {}

// The queue goes first, since its time source needs mu_ and mono_.
FakeClock::~FakeClock() { timers_.reset(); }

WallTime FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard<std::mutex> l(mu_);
  return mono_;
}

bool FakeClock::sleep(Sleeper& s, CancelToken* cancel) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked before the time, so a cancelled token gives false even for an instant already past.
    if (cancel != nullptr && cancel->Canceled()) return false;
    if (dueLocked(s)) return true;
    // Done under the same lock as the due check, so no move of the clock can slip in between and
    // be missed. The list points into the caller's stack, so the entry must be gone before this
    // method returns.
    sleepers_.push_back(&s);
    changed_.notify_all();
  }
  std::optional<std::monostate> v;
  int fired = cancel == nullptr ? (s.wake.Recv(), 0) : base::Select(base::OnRecv(s.wake, v), base::OnRecv(cancel->Done(), v));
  if (fired == 0) return true;
  std::lock_guard<std::mutex> l(mu_);
  // Woken by the token; the time may have come at the same moment.
  auto it = std::find(sleepers_.begin(), sleepers_.end(), &s);
  // wakeDue has already taken the entry out: the time came first, which counts as a full sleep.
  if (it == sleepers_.end()) return true;
  sleepers_.erase(it);
  changed_.notify_all();
  return false;
}

bool FakeClock::SleepUntil(WallTime t, CancelToken* cancel) {
  Sleeper s;
  s.wallUntil = t;
  return sleep(s, cancel);
}

bool FakeClock::SleepUntilMono(MonoTime t, CancelToken* cancel) {
  Sleeper s;
  s.mono = true;
  s.monoUntil = t;
  return sleep(s, cancel);
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  // Due times are monotonic, so StepWall does not bring a timer closer.
  auto t = timers_->Add(Monotonic() + delay, std::move(fn));
  // A timer already due (delay <= 0) runs now, as with a real clock.
  if (delay <= Duration::zero()) timers_->WaitIdle();
  return t;
}

void FakeClock::wakeDue() {
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (dueLocked(**it)) {
        (*it)->wake.Close();
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }
  // Called without mu_: the queue calls Monotonic(), which locks it, and would otherwise deadlock.
  timers_->Poke();
  timers_->WaitIdle();
}

void FakeClock::Set(WallTime t) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (t > now_) {
      mono_ += t - now_;
      now_ = t;
    }
  }
  wakeDue();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (d > Duration::zero()) {
      mono_ += d;
      now_ += d;
    }
  }
  wakeDue();
}

void FakeClock::StepWall(WallTime t) {
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ = t;
  }
  wakeDue();
}

void FakeClock::AwaitSleepers(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait(l, [&] { return sleepers_.size() >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_.size();
}

std::optional<WallTime> FakeClock::NextWake() {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<WallTime> out;
  for (Sleeper* s : sleepers_) {
    // A monotonic instant is reported as the wall time at which it comes.
    WallTime w = s->mono ? now_ + (s->monoUntil - mono_) : s->wallUntil;
    if (!out || w < *out) out = w;
  }
  return out;
}

void FakeClock::AwaitTimers(size_t n) { timers_->AwaitArmed(n); }

}  // namespace rdz::testkit
