// The multi-subscriber ticker.
//
// One source clock drives any number of named subscribers, each with its own
// period. The ticker never waits on a subscriber: every subscriber queue has
// one slot, and a tick the subscriber has not taken by the time the next one
// is due is counted as lost and replaced by the newer one. Optionally a
// subscriber whose share of taken ticks falls too low is cut off.
//
// With an offset of zero or more the ticks fall `offset` after every multiple
// of `period` counted from the Unix epoch (period 1s, offset 1s: on every
// whole second); the first one is delivered as soon as that instant comes.
// With a negative offset the source clock starts at once and the first tick
// comes one period later. Missed source ticks are never queued up.
//
// Lifecycle: running (New) -> stopped (Stop, or the context of WithContext
// ended; every subscriber queue is closed) -> finished (FinishCh closed once
// the stopped ticker has no subscriber left). A task that owns a subscription
// reads C() until it is closed, then calls Unsubscribe.
//
// Thread-safety: one lock per ticker guards the ticker and all its
// subscribers; every operation may be called from any thread, and none of
// them waits on a subscriber queue while holding the lock. The ticker is
// shared by shared_ptr; subscribers do not keep it alive. Destroying the last
// reference stops it and joins its tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/chan.h"
#include "base/clock.h"

namespace rdz::ticker {

using base::Clock;
using Duration = base::Duration;
using TimePoint = base::WallTime;
using TickChan = Chan<TimePoint>;

// The success window of the lost-tick rule: the last ticks, one bit each,
// newest in bit 0 (1 delivered, 0 lost).
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // capped at 31

  // Records one tick; true when 31 samples had already been recorded before
  // this one (the window is full).
  bool addSample(bool delivered);
  // The number of 1 bits times 100 / 32, always over all 32 bits.
  uint32_t percentSuccess() const;
};

class Ticker;

class Subscriber {
 public:
  // The queue of tick times (capacity 1). The first call starts delivery.
  TickChan& C();
  const std::string& Name() const { return name_; }
  // Closes the queue if it is open.
  void Nuke();
  // Cuts the subscriber off once its share of delivered ticks over the last
  // 32 drops below 100 - rate percent. Rates outside 1..99 switch it off.
  void NukeOnDroppedRate(int64_t rate);
  bool NukedByDroppedRate();
  // Delivers every `period`-th source tick from now on (0 or less: none);
  // with 0 <= offset < period the next delivery comes after period-offset-1
  // skipped ticks, otherwise at the very next tick.
  void SetPeriod(int64_t period, int64_t offset);
  // Leaves the owner's table and closes the queue.
  void Unsubscribe();

 private:
  friend class Ticker;
  Subscriber(std::weak_ptr<Ticker> owner, std::string name) : owner_(std::move(owner)), name_(std::move(name)) {}
  void closeLocked();

  // Guarded by the owner's mux_ (the queue itself is thread-safe).
  TickChan ch_{1};
  std::weak_ptr<Ticker> owner_;
  const std::string name_;
  bool started_ = false;
  bool chClosed_ = false;
  bool unsubscribed_ = false;
  std::atomic<bool> nukedByLostTicks_{false};  // also read after the owner is gone
  bool lastTickLost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticksToSkip_ = 0;
  int64_t minSuccessPct_ = 0;
  std::optional<movingAverage> successPct_;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Lost ticks over all subscribers since creation.
  int64_t Dropped();
  // Every subscriber's lost ticks by name, and the total under "ticker".
  std::map<std::string, int64_t> DroppedDetails();
  // A subscription that never receives a tick but holds FinishCh open until
  // it unsubscribes.
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  // Closed once the ticker is stopped and no subscriber is left.
  Chan<std::monostate>& FinishCh() { return finishCh_; }
  bool IsSubscribed(const std::string& name);
  // Stops the source clock and closes every subscriber queue. Idempotent.
  void Stop();
  // Closed when the ticker stops.
  Chan<std::monostate>& StopCh() { return stop_.Done(); }
  bool Stopped();
  // Subscribes under `name`; a subscriber already under that name is closed
  // and replaced, and its lost-tick count carries over.
  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // Stops the ticker when `ctx` is cancelled first. Returns this ticker.
  std::shared_ptr<Ticker> WithContext(std::shared_ptr<CancelToken> ctx);

 private:
  friend std::shared_ptr<Ticker> New(Duration, Duration, std::shared_ptr<Clock>);
  friend class Subscriber;
  Ticker(Duration period, Duration offset, std::shared_ptr<Clock> clock)
      : period_(period), offset_(offset), clock_(std::move(clock)) {}

  void run();
  void dispatch(TimePoint t);
  void closeAllLocked();
  void maybeFinishLocked();
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry);

  const Duration period_;
  const Duration offset_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mux_;
  std::unordered_map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  CancelToken stop_;  // cancelled by Stop; cuts the source clock's sleep short
  Chan<std::monostate> finishCh_{0};
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  int64_t dropped_ = 0;

  std::thread loop_;
  std::vector<std::thread> watchers_;  // WithContext tasks, guarded by mux_
};

// Creates a ticker and starts its source clock. `period` must be positive
// (a programming error raises rdz::Panic otherwise). `clock` defaults to the
// real wall clock.
std::shared_ptr<Ticker> New(Duration period, Duration offset, std::shared_ptr<Clock> clock = nullptr);

}  // namespace rdz::ticker
