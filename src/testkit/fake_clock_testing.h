// FakeClock: a base::Clock that only moves when the test moves it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "base/clock.h"

namespace rdz::testkit {

using base::CancelToken;
using base::Chan;
using base::Duration;
using base::MonoTime;
using base::Timer;
using base::TimerQueue;
using base::WallTime;

// A clock that only moves when the test moves it. Set and Advance move wall
// and monotonic time together; StepWall steps the wall clock alone, as an
// operator or a time daemon would. Sleepers wake when the time comes to
// their instant, or when their token is cancelled; timers that come due run
// on the fake's own timer thread, and Set, Advance and StepWall return only
// after they have run (so a timer function must not wait for the thread
// that moves time).
class FakeClock final : public base::Clock {
 public:
  // Starts at wall time `start`; the monotonic reading starts at an
  // arbitrary fixed instant.
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() override;
  MonoTime Monotonic() override;
  bool SleepUntil(WallTime t, CancelToken* cancel = nullptr) override;
  bool SleepUntilMono(MonoTime t, CancelToken* cancel = nullptr) override;
  std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

  // Moves the wall time to `t` (never backwards) and the monotonic time by
  // the same amount, wakes every sleeper whose instant has come and runs
  // every timer that came due. Woken sleepers no longer count as sleeping on
  // return.
  void Set(WallTime t);
  void Advance(Duration d);
  // Sets the wall time to `t`, forwards or backwards; the monotonic time
  // stays where it is.
  void StepWall(WallTime t);

  // Blocks until at least `n` threads are sleeping (for an instant still in
  // the future). Tests use it to know that a task has finished its step.
  void AwaitSleepers(size_t n);
  size_t Sleepers();
  // The wall-clock instant at which the first sleeper wakes unless the time
  // is moved otherwise, if any.
  std::optional<WallTime> NextWake();
  // Blocks until at least `n` timers are armed (neither run nor stopped).
  void AwaitTimers(size_t n);

 private:
  struct Sleeper {
    bool mono = false;
    WallTime wallUntil;
    MonoTime monoUntil;
    Chan<std::monostate> wake{0};
  };
  bool sleep(Sleeper& s, CancelToken* cancel);
  bool dueLocked(const Sleeper& s) const { return s.mono ? s.monoUntil <= mono_ : s.wallUntil <= now_; }
  void wakeDue();

  std::mutex mu_;
  std::condition_variable changed_;
  WallTime now_;
  MonoTime mono_;
  std::list<Sleeper*> sleepers_;
  std::unique_ptr<TimerQueue> timers_;
};

// Runs a blocking `call` whose time-out is a timer on `clock`: the call runs
// on a thread of its own; once `timers` timers are armed, the clock moves by
// `d`, and the call's result is returned.
template <class F>
auto CallPastTimeout(FakeClock& clock, size_t timers, Duration d, F&& call) -> decltype(call()) {
  auto result = std::async(std::launch::async, std::forward<F>(call));
  clock.AwaitTimers(timers);
  clock.Advance(d);
  return result.get();
}

}  // namespace rdz::testkit
