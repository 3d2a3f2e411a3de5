/*
 * Wakes once per period on its own thread and offers the time to each started subscriber whose
 * skip counter is zero. Loop, subscriber methods and watcher threads meet under the ticker's mux_,
 * which methods ending in Locked expect to be held. A tick nobody took is replaced by the newer
 * one and counted as lost. Stop only wakes the loop, which then closes the queues; the finish
 * channel closes when the ticker is stopped and no subscriber is registered.
 */
#include "ticker/ticker.h"

#include <pthread.h>

#include <bit>

#include "base/panic.h"

namespace rdz::ticker {

// Shifts the newest result in at the low bit. The return value tells whether 31 samples were there
// before this one, so it is first true on the 32nd.
bool movingAverage::addSample(bool delivered) {
  bool full = samples >= 31;
  val = (val << 1) | (delivered ? 1u : 0u);
  if (samples < 31) ++samples;
  return full;
}

// Integer division rounds down: 24 set bits give 75, 31 give 96.
uint32_t movingAverage::percentSuccess() const { return static_cast<uint32_t>(std::popcount(val)) * 100 / 32; }

// ---- Subscriber ----

void Subscriber::closeLocked() {
  if (!chClosed_) {
    chClosed_ = true;
    ch_.Close();
  }
}

TickChan& Subscriber::C() {
  auto o = owner_.lock();
  if (!o) return ch_;  // the ticker is gone and has closed the queue
  std::lock_guard<std::mutex> l(o->mux_);
  // dispatch passes over subscribers that have not started, so ticks before the first call are not
  // counted as lost.
  started_ = true;
  return ch_;
}

void Subscriber::Nuke() {
  // Declared before the guard on purpose: should this be the last reference, the ticker is
  // destroyed only after its mutex is released.
  auto o = owner_.lock();
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mux_);
  closeLocked();
}

void Subscriber::NukeOnDroppedRate(int64_t rate) {
  auto o = owner_.lock();
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mux_);
  if (rate >= 1 && rate <= 99) {
    // A rate of 25 demands 75 percent success: 24 hits in 32 pass, while 23 give 71 and close the
    // queue.
    minSuccessPct_ = 100 - rate;
    successPct_.emplace();
  } else {
    minSuccessPct_ = 0;
    successPct_.reset();
  }
  lastTickLost_ = false;
}

bool Subscriber::NukedByDroppedRate() { return nukedByLostTicks_.load(); }

void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  auto o = owner_.lock();
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mux_);
  bool changed;
  if (period < 1) {
    // The skip counter never gets back to zero: no more deliveries.
    period_ = 0;
    ticksToSkip_ = -1;
    changed = true;
  } else {
    changed = period != period_;
    period_ = period;
    // With period 5 and offset 1 three ticks are skipped and the fourth is delivered, then every
    // fifth after it. An offset out of range makes the next tick count.
    ticksToSkip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  if (changed && started_ && !chClosed_) {
    // A tick delivered under the old period counts as the first of the new one.
    if (ch_.TryRecv() && ticksToSkip_ > 0) --ticksToSkip_;
  }
}

void Subscriber::Unsubscribe() {
  auto o = owner_.lock();
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mux_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    // A namesake may have taken the entry over (after this queue was closed
    // some other way); only our own entry is ours to delete.
    auto it = o->subscribers_.find(name_);
    if (it != o->subscribers_.end() && it->second.get() == this) o->subscribers_.erase(it);
  }
  closeLocked();
  // After Stop, the last subscriber to leave is the one that closes the finish channel.
  o->maybeFinishLocked();
}

// ---- Ticker ----

std::shared_ptr<Ticker> New(Duration period, Duration offset, std::shared_ptr<Clock> clock) {
  if (period.count() <= 0) throw Panic("non-positive interval for ticker.New");
  if (!clock) clock = base::RealClock();
  std::shared_ptr<Ticker> t(new Ticker(period, offset, std::move(clock)));
  // The thread gets a plain pointer; a shared one would keep the ticker alive and its destructor
  // would never run.
  t->loop_ = std::thread([p = t.get()] { p->run(); });
  return t;
}

Ticker::~Ticker() {
  Stop();
  if (loop_.joinable()) loop_.join();
  std::vector<std::thread> watchers;
  {
    // The watchers are joined without the lock, because one of them may be inside Stop, waiting
    // for it.
    std::lock_guard<std::mutex> l(mux_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) w.join();
}

void Ticker::run() {
  pthread_setname_np(pthread_self(), "ticker");
  bool firstTick = false;
  TimePoint start = clock_->Now();
  if (offset_.count() >= 0) {
    // Align with the wall clock: ticks fall `offset` after each multiple of
    // `period` since the epoch.
    int64_t now = std::chrono::duration_cast<Duration>(start.time_since_epoch()).count();
    int64_t p = period_.count(), off = offset_.count();
    int64_t c = now % p;
    // The remainder is negative for times before the epoch.
    if (c < 0) c += p;
    // With period 10 and offset 3, a remainder of 1 waits 2 and a remainder of 7 waits 6, both
    // ending at remainder 3.
    if (c != off) start += Duration(c < off ? off - c : p + off - c);
    firstTick = true;
    if (!clock_->SleepUntil(start, &stop_)) {
      std::lock_guard<std::mutex> l(mux_);
      closeAllLocked();
      return;
    }
  }
  // Only an aligned ticker fires at its start; with a negative offset the first tick comes one
  // period later.
  if (firstTick) dispatch(clock_->Now());
  TimePoint next = start + period_;
  while (clock_->SleepUntil(next, &stop_)) {
    TimePoint now = clock_->Now();
    dispatch(now);
    next += period_;
    if (next <= now) {
      // We woke late: skip the instants already past instead of queueing them.
      next += period_ * ((now - next) / period_ + 1);
    }
  }
  std::lock_guard<std::mutex> l(mux_);
  closeAllLocked();
}

void Ticker::dispatch(TimePoint t) {
  std::lock_guard<std::mutex> l(mux_);
  // Stop may have come between the end of the sleep and this lock.
  if (stopChClosed_) return;
  for (auto& [name, sp] : subscribers_) {
    Subscriber& s = *sp;
    if (!s.started_ || s.chClosed_) continue;
    if (s.ticksToSkip_ != 0) {
      --s.ticksToSkip_;
      continue;
    }
    // Period 1 gives 0, a delivery on each tick.
    s.ticksToSkip_ = s.period_ - 1;
    if (s.ch_.TryRecv()) {
      // The previous tick was not taken: it is lost, the newer one replaces it.
      ++s.dropped_;
      ++dropped_;
      if (s.minSuccessPct_ > 0 && !s.lastTickLost_) {
        // A run of lost ticks enters the window as a single miss.
        s.lastTickLost_ = true;
        // No verdict falls until the window is full, and only a miss is judged.
        if (s.successPct_->addSample(false) &&
            static_cast<int64_t>(s.successPct_->percentSuccess()) < s.minSuccessPct_) {
          s.nukedByLostTicks_ = true;
          s.closeLocked();
          // The queue is closed now, so the send below must not run.
          continue;
        }
      }
    } else if (s.minSuccessPct_ > 0) {
      s.lastTickLost_ = false;
      s.successPct_->addSample(true);
    }
    s.ch_.TrySend(t);
  }
}

void Ticker::closeAllLocked() {
  for (auto& [name, s] : subscribers_) s->closeLocked();
}

void Ticker::maybeFinishLocked() {
  // Both Stop and Unsubscribe call this, as either may come last; the flag keeps the channel from
  // being closed twice.
  if (stopChClosed_ && !finishChClosed_ && subscribers_.empty()) {
    finishChClosed_ = true;
    finishCh_.Close();
  }
}

int64_t Ticker::Dropped() {
  std::lock_guard<std::mutex> l(mux_);
  return dropped_;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() {
  std::lock_guard<std::mutex> l(mux_);
  std::map<std::string, int64_t> out;
  for (auto& [name, s] : subscribers_) out[name] = s->dropped_;
  // The total also covers subscribers that have since left, so it can exceed the sum of the
  // entries.
  out["ticker"] = dropped_;
  return out;
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) { return subscribe(name, true); }

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return subscribe(name, false); }

std::shared_ptr<Subscriber> Ticker::subscribe(const std::string& name, bool dry) {
  std::lock_guard<std::mutex> l(mux_);
  int64_t carried = 0;
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    // The loss count of a name survives resubscribing.
    carried = old.dropped_;
    if (!old.chClosed_) {
      old.closeLocked();
      old.unsubscribed_ = true;
    }
  }
  std::shared_ptr<Subscriber> s(new Subscriber(weak_from_this(), name));
  s->dropped_ = carried;
  // A dry subscriber, or one that comes after Stop, is registered with its queue already closed.
  if (stopChClosed_ || dry) s->closeLocked();
  subscribers_[name] = s;
  return s;
}

bool Ticker::IsSubscribed(const std::string& name) {
  std::lock_guard<std::mutex> l(mux_);
  return subscribers_.count(name) != 0;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> l(mux_);
  if (stopChClosed_) return;
  stopChClosed_ = true;
  // The loop wakes from its sleep and closes the queues once it gets the lock.
  stop_.Cancel();
  maybeFinishLocked();
}

bool Ticker::Stopped() {
  std::lock_guard<std::mutex> l(mux_);
  return stopChClosed_;
}

std::shared_ptr<Ticker> Ticker::WithContext(std::shared_ptr<CancelToken> ctx) {
  std::lock_guard<std::mutex> l(mux_);
  watchers_.emplace_back([this, ctx = std::move(ctx)] {
    std::optional<std::monostate> v;
    // Waiting on stop_ as well lets the thread end when the context never fires, so the destructor
    // can join it.
    if (Select(OnRecv(ctx->Done(), v), OnRecv(stop_.Done(), v)) == 0) Stop();
  });
  return shared_from_this();
}

}  // namespace rdz::ticker
