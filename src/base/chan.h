// Chan<T>: a bounded multi-producer multi-consumer channel, and Select.
//
// Rules:
//  - Send waits while the channel is full; Recv waits while it is empty.
//  - Recv returns an empty optional once the channel is closed and drained;
//    items sent before Close are still received.
//  - TrySend/TryRecv never wait.
//  - Close wakes every waiter. Sending on a closed channel fails (returns
//    false) instead of crashing: shutdown races must not kill the process.
//  - A channel of capacity 0 is a signal: nothing is ever sent on it, it is
//    only closed, and a receive on it completes when it is closed.
//  - Select waits on several receive and send cases, with an optional
//    deadline (SelectUntil) or default (TrySelect); when several cases are
//    ready it picks one at random. A case built on a null channel is never
//    ready, which is how a caller leaves out a channel it saw closed.
//
// Thread-safety: every operation may be called from any thread at any time.
//
// Lifetime: a channel must outlive every thread blocked on it, that is every
// Send, Recv or Select that uses it must have returned before the channel is
// destroyed. Debug and sanitizer builds check this in the destructor and
// abort when an operation is still registered as waiting.
//
// Exceptions: an exception thrown while a value is copied or moved, or while
// the queue allocates, propagates to the caller and leaves no waiter
// registered behind. A send that throws has queued nothing; a receive that
// throws while taking the item out of the queue leaves it there.
//
// Implementation: one mutex per channel; a waiting operation registers a
// Waker (mutex + condition variable + generation) with every channel it
// waits on, through a ScopedWaiter that removes it again on every way out,
// and every state change of a channel bumps its wakers. The channel lock is
// a base::Mutex (its contention can be profiled), and every operation that
// had to wait reports how long to the block hook (base/contention.h).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/contention.h"

// RDZ_CHAN_CHECKS is 1 where the channel checks its lifetime rule: debug
// builds and sanitizer builds.
#if !defined(RDZ_CHAN_CHECKS)
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RDZ_CHAN_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RDZ_CHAN_CHECKS 1
#endif
#endif
#endif
#if !defined(RDZ_CHAN_CHECKS)
#define RDZ_CHAN_CHECKS 0
#endif

namespace rdz::base {

class Waker {
 public:
  // Called by a channel (with the channel's lock held) after a state change.
  void Bump() {
    std::lock_guard<std::mutex> l(mu_);
    ++gen_;
    cv_.notify_all();
  }
  uint64_t Generation() {
    std::lock_guard<std::mutex> l(mu_);
    return gen_;
  }
  // Waits until the generation differs from `seen` or the deadline passes.
  // Returns false on time-out.
  bool WaitChange(uint64_t seen, const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (deadline == nullptr) {
      cv_.wait(l, [&] { return gen_ != seen; });
      return true;
    }
    return cv_.wait_until(l, *deadline, [&] { return gen_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

class SelectCase;

// The part of a channel that Select needs, independent of the item type.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // The number of waits now registered on this channel (a Select counts once
  // for each of its cases on the channel). Zero whenever no operation is
  // blocked on the channel; for checks and tests.
  size_t Waiters() {
    std::lock_guard<Mutex> l(mu_);
    return wakers_.size();
  }

 protected:
  ~ChanBase() {
#if RDZ_CHAN_CHECKS
    checkNoWaiters();
#endif
  }
  // Must be called with mu_ held, after any change of state.
  void notifyLocked() {
    for (Waker* w : wakers_) w->Bump();
  }

  Mutex mu_;

 private:
  friend class ScopedWaiter;

  // May throw (allocation); when it does, w is not registered.
  void addWaker(Waker* w) {
    std::lock_guard<Mutex> l(mu_);
    wakers_.push_back(w);
  }
  void removeWaker(Waker* w) noexcept {
    std::lock_guard<Mutex> l(mu_);
    auto it = std::find(wakers_.begin(), wakers_.end(), w);
    if (it != wakers_.end()) {
      *it = wakers_.back();
      wakers_.pop_back();
    }
  }
  // Aborts with a message when a wait is still registered.
  void checkNoWaiters() noexcept;

  std::vector<Waker*> wakers_;
};

// One case of a Select. tryFire attempts the operation without waiting and
// reports whether it completed.
class SelectCase {
 public:
  virtual ChanBase* chan() const = 0;
  virtual bool tryFire() = 0;

 protected:
  ~SelectCase() = default;
};

// A Waker registered with one channel, or with the channel of every case of
// a Select, for as long as this object lives. The destructor removes it from
// every channel it was added to, so that a wait that ends in an exception
// leaves no pointer to a dead Waker behind.
class ScopedWaiter {
 public:
  explicit ScopedWaiter(ChanBase& ch) : one_(&ch) { ch.addWaker(&waker_); }
  // Cases that are null or have a null channel are skipped. When adding to
  // one channel fails, those already added to are left again.
  explicit ScopedWaiter(std::span<SelectCase* const> cases);
  ~ScopedWaiter();
  ScopedWaiter(const ScopedWaiter&) = delete;
  ScopedWaiter& operator=(const ScopedWaiter&) = delete;

  Waker& waker() { return waker_; }

 private:
  void removeAll() noexcept;

  // Reports the wait to the block hook when the waiter goes (first member:
  // destroyed last).
  BlockTimer timer_;
  Waker waker_;
  ChanBase* one_ = nullptr;
  std::span<SelectCase* const> cases_;
  size_t added_ = 0;  // cases_[0, added_) have been registered with
};

template <class T>
class RecvCase;
template <class T>
class SendCase;

template <class T>
class Chan : public ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // Waits for room, then enqueues. Returns false (dropping v) when the
  // channel is closed, or when it has capacity 0.
  template <class U>
  bool Send(U&& v) {
    SendAttempt r = attemptSend(std::forward<U>(v));
    if (r != SendAttempt::kNotReady) return r == SendAttempt::kSent;
    ScopedWaiter waiter(*this);
    for (;;) {
      uint64_t gen = waiter.waker().Generation();
      r = attemptSend(std::forward<U>(v));
      if (r != SendAttempt::kNotReady) return r == SendAttempt::kSent;
      waiter.waker().WaitChange(gen, nullptr);
    }
  }

  // Enqueues when there is room; never waits. On failure v is left untouched.
  template <class U>
  bool TrySend(U&& v) {
    return attemptSend(std::forward<U>(v)) == SendAttempt::kSent;
  }

  // Waits for an item; empty once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    if (attemptRecv(out)) return out;
    ScopedWaiter waiter(*this);
    for (;;) {
      uint64_t gen = waiter.waker().Generation();
      if (attemptRecv(out)) return out;
      waiter.waker().WaitChange(gen, nullptr);
    }
  }

  // An item when one is queued; never waits.
  std::optional<T> TryRecv() {
    std::lock_guard<Mutex> l(mu_);
    if (buf_.empty()) return std::nullopt;
    std::optional<T> out(std::move(buf_.front()));
    buf_.pop_front();
    notifyLocked();
    return out;
  }

  // Closes the channel and wakes every waiter. Closing twice is harmless.
  void Close() {
    std::lock_guard<Mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked();
  }

  bool Closed() {
    std::lock_guard<Mutex> l(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard<Mutex> l(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  friend class RecvCase<T>;
  friend class SendCase<T>;

  enum class SendAttempt { kSent, kNotReady, kClosed };

  // v is moved from only when it was enqueued.
  template <class U>
  SendAttempt attemptSend(U&& v) {
    std::lock_guard<Mutex> l(mu_);
    if (closed_ || cap_ == 0) return SendAttempt::kClosed;
    if (buf_.size() >= cap_) return SendAttempt::kNotReady;
    buf_.emplace_back(std::forward<U>(v));
    notifyLocked();
    return SendAttempt::kSent;
  }
  // True when the receive completed: out holds an item, or stays empty
  // because the channel is closed and drained.
  bool attemptRecv(std::optional<T>& out) {
    std::lock_guard<Mutex> l(mu_);
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      notifyLocked();
      return true;
    }
    return closed_;
  }

  const size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
};

// A receive case: on firing, *out holds the item, or is empty when the
// channel is closed and drained.
template <class T>
class RecvCase final : public SelectCase {
 public:
  RecvCase(Chan<T>* ch, std::optional<T>* out) : ch_(ch), out_(out) {}
  ChanBase* chan() const override { return ch_; }
  bool tryFire() override {
    if (ch_ == nullptr) return false;
    out_->reset();
    return ch_->attemptRecv(*out_);
  }

 private:
  Chan<T>* ch_;
  std::optional<T>* out_;
};

// A send case: fires when the value was enqueued. A send case on a closed
// channel fires too, with *sent set to false, so a select never hangs on it.
template <class T>
class SendCase final : public SelectCase {
 public:
  SendCase(Chan<T>* ch, T* value, bool* sent) : ch_(ch), value_(value), sent_(sent) {}
  ChanBase* chan() const override { return ch_; }
  bool tryFire() override {
    if (ch_ == nullptr) return false;
    auto r = ch_->attemptSend(std::move(*value_));
    if (r == Chan<T>::SendAttempt::kNotReady) return false;
    if (sent_ != nullptr) *sent_ = r == Chan<T>::SendAttempt::kSent;
    return true;
  }

 private:
  Chan<T>* ch_;
  T* value_;
  bool* sent_;
};

template <class T>
RecvCase<T> OnRecv(Chan<T>* ch, std::optional<T>& out) {
  return RecvCase<T>(ch, &out);
}
template <class T>
RecvCase<T> OnRecv(Chan<T>& ch, std::optional<T>& out) {
  return RecvCase<T>(&ch, &out);
}
template <class T>
SendCase<T> OnSend(Chan<T>* ch, T& value, bool* sent = nullptr) {
  return SendCase<T>(ch, &value, sent);
}
template <class T>
SendCase<T> OnSend(Chan<T>& ch, T& value, bool* sent = nullptr) {
  return SendCase<T>(&ch, &value, sent);
}

// Returned by SelectUntil when the deadline passed, and by TrySelect when no
// case was ready. Both are negative; a case index never is.
inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectDefault = -2;

enum class SelectMode { kBlock, kDeadline, kDefault };

// The general form: waits on `cases` (null entries are ignored) and returns
// the index of the case that fired, kSelectTimeout when the deadline passed
// (kDeadline) or kSelectDefault when no case was ready (kDefault). An
// exception thrown by a case (copying or moving its value) propagates, with
// no case having fired.
int SelectCases(std::span<SelectCase* const> cases, SelectMode mode,
                std::chrono::steady_clock::time_point deadline = {});

template <class... Cases>
int Select(Cases&&... cases) {
  std::array<SelectCase*, sizeof...(Cases)> a{static_cast<SelectCase*>(&cases)...};
  return SelectCases(a, SelectMode::kBlock);
}

template <class... Cases>
int SelectUntil(std::chrono::steady_clock::time_point deadline, Cases&&... cases) {
  std::array<SelectCase*, sizeof...(Cases)> a{static_cast<SelectCase*>(&cases)...};
  return SelectCases(a, SelectMode::kDeadline, deadline);
}

template <class... Cases>
int TrySelect(Cases&&... cases) {
  std::array<SelectCase*, sizeof...(Cases)> a{static_cast<SelectCase*>(&cases)...};
  return SelectCases(a, SelectMode::kDefault);
}

}  // namespace rdz::base

namespace rdz {
using base::Chan;
using base::OnRecv;
using base::OnSend;
using base::Select;
using base::SelectUntil;
using base::TrySelect;
}  // namespace rdz
