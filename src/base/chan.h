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
// Implementation: one mutex per channel; a waiting operation registers a
// Waker (mutex + condition variable + generation) with every channel it
// waits on, and every state change of a channel bumps its wakers.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// The part of a channel that Select needs, independent of the item type.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  void AddWaker(Waker* w) {
    std::lock_guard<std::mutex> l(mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(Waker* w) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find(wakers_.begin(), wakers_.end(), w);
    if (it != wakers_.end()) {
      *it = wakers_.back();
      wakers_.pop_back();
    }
  }

 protected:
  ~ChanBase() = default;
  // Must be called with mu_ held, after any change of state.
  void notifyLocked() {
    for (Waker* w : wakers_) w->Bump();
  }

  std::mutex mu_;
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

template <class T>
class Chan : public ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // Waits for room, then enqueues. Returns false (dropping v) when the
  // channel is closed, or when it has capacity 0.
  template <class U>
  bool Send(U&& v) {
    if (TrySend(std::forward<U>(v))) return true;
    Waker w;
    AddWaker(&w);
    bool ok = false;
    for (;;) {
      uint64_t gen = w.Generation();
      int r = trySendState(std::forward<U>(v));
      if (r != 0) {
        ok = r > 0;
        break;
      }
      w.WaitChange(gen, nullptr);
    }
    RemoveWaker(&w);
    return ok;
  }

  // Enqueues when there is room; never waits. On failure v is left untouched.
  template <class U>
  bool TrySend(U&& v) {
    return trySendState(std::forward<U>(v)) > 0;
  }

  // Waits for an item; empty once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    if (tryRecvState(out)) return out;
    Waker w;
    AddWaker(&w);
    for (;;) {
      uint64_t gen = w.Generation();
      if (tryRecvState(out)) break;
      w.WaitChange(gen, nullptr);
    }
    RemoveWaker(&w);
    return out;
  }

  // An item when one is queued; never waits.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    if (buf_.empty()) return std::nullopt;
    std::optional<T> out(std::move(buf_.front()));
    buf_.pop_front();
    notifyLocked();
    return out;
  }

  // Closes the channel and wakes every waiter. Closing twice is harmless.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked();
  }

  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return cap_; }

  // Select helpers (see RecvCase/SendCase): 1 sent, 0 not ready, -1 closed.
  // v is moved from only when it was enqueued.
  template <class U>
  int trySendState(U&& v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || cap_ == 0) return -1;
    if (buf_.size() >= cap_) return 0;
    buf_.emplace_back(std::forward<U>(v));
    notifyLocked();
    return 1;
  }
  // True when the receive completed: out holds an item, or stays empty
  // because the channel is closed and drained.
  bool tryRecvState(std::optional<T>& out) {
    std::lock_guard<std::mutex> l(mu_);
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      notifyLocked();
      return true;
    }
    return closed_;
  }

 private:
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
    return ch_->tryRecvState(*out_);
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
    int r = ch_->trySendState(std::move(*value_));
    if (r == 0) return false;
    if (sent_ != nullptr) *sent_ = r > 0;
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

// Returned by SelectUntil when the deadline passed and by TrySelect when no
// case was ready.
inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectDefault = -1;

enum class SelectMode { kBlock, kDeadline, kDefault };

// The general form: waits on `cases` (null entries are ignored) and returns
// the index of the case that fired, or -1 for the deadline or default.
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
