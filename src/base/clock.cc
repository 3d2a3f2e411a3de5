#include "base/clock.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>
#include <vector>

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

// The pending timers of one clock, ordered by due time and served by a
// fixed set of threads, started with the first timer. With a real clock the
// threads wait for the first due time on the steady clock; with a fake one
// they wait until the fake moves (Poke).
class TimerQueue {
 public:
  TimerQueue(std::function<MonoTime()> now, bool realTime, size_t threads)
      : now_(std::move(now)), realTime_(realTime), nThreads_(threads) {}
  ~TimerQueue() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Timer> Add(MonoTime due, std::function<void()> fn) {
    auto t = std::make_shared<Timer>();
    t->fn_ = std::move(fn);
    {
      std::lock_guard<std::mutex> l(mu_);
      while (threads_.size() < nThreads_) threads_.emplace_back([this] { loop(); });
      pending_.emplace(due, t);
    }
    cv_.notify_all();
    return t;
  }

  // The time moved: look at the queue again.
  void Poke() {
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
  }

  // Blocks until no timer is due and no timer function is running.
  void WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return running_ == 0 && (pending_.empty() || now_() < pending_.begin()->first); });
  }

  // Blocks until at least `n` timers are armed (neither run nor stopped).
  void AwaitArmed(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] {
      size_t armed = 0;
      for (auto& [due, t] : pending_) {
        std::lock_guard<std::mutex> tl(t->mu_);
        if (!t->done_) ++armed;
      }
      return armed >= n;
    });
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        cv_.notify_all();
        cv_.wait(l);
        continue;
      }
      auto it = pending_.begin();
      if (now_() < it->first) {
        cv_.notify_all();
        if (realTime_) {
          cv_.wait_until(l, it->first);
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

  const std::function<MonoTime()> now_;
  const bool realTime_;
  const size_t nThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t running_ = 0;  // timer functions running now
  std::multimap<MonoTime, std::shared_ptr<Timer>> pending_;
  std::vector<std::thread> threads_;
};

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

FakeClock::FakeClock(WallTime start)
    : now_(start),
      mono_(MonoTime(std::chrono::hours(1000))),
      timers_(std::make_unique<TimerQueue>([this] { return Monotonic(); }, false, 1)) {}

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
    if (cancel != nullptr && cancel->Canceled()) return false;
    if (dueLocked(s)) return true;
    sleepers_.push_back(&s);
    changed_.notify_all();
  }
  std::optional<std::monostate> v;
  int fired = cancel == nullptr ? (s.wake.Recv(), 0) : Select(OnRecv(s.wake, v), OnRecv(cancel->Done(), v));
  if (fired == 0) return true;
  std::lock_guard<std::mutex> l(mu_);
  // Woken by the token; the time may have come at the same moment.
  auto it = std::find(sleepers_.begin(), sleepers_.end(), &s);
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

}  // namespace rdz::base
