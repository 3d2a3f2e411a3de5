// Cancellation tokens and one-shot timers for the network layer.
//
// A CancelToken is shared by whoever may cancel an operation and the code
// that runs it. Code that blocks registers a callback (typically: close the
// connection it waits on); Cancel runs every registered callback once, on
// the cancelling thread, and later registrations run at once.
//
// AfterFunc runs a function once after a delay on a thread of its own, unless
// the returned timer is stopped first. One process-wide thread keeps the
// pending timers; each timer that fires gets a short-lived thread, so a
// callback that blocks never delays other timers.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace rdz::net {

using Duration = std::chrono::nanoseconds;

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled with `reason` (the first reason wins) and runs
  // the callbacks registered so far. Later calls do nothing.
  void Cancel(Error reason);
  bool Canceled() const;
  // The reason given to the first Cancel, if any.
  std::optional<Error> Reason() const;

  // Registers `fn` to run on cancellation; runs it at once (on this thread)
  // when the token is already cancelled, and then returns 0. Otherwise returns
  // an id for Remove.
  uint64_t OnCancel(std::function<void()> fn);
  // Unregisters a callback; waits for it when it is running right now, so
  // that after Remove the callback's captures may be destroyed.
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  std::optional<Error> reason_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::mutex runMu_;  // held while callbacks run
};

// Registers a callback for the lifetime of a scope (no-op for a null token).
class CancelScope {
 public:
  CancelScope(CancelToken* token, std::function<void()> fn)
      : token_(token), id_(token ? token->OnCancel(std::move(fn)) : 0) {}
  ~CancelScope() {
    if (token_ && id_) token_->Remove(id_);
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* token_;
  uint64_t id_;
};

class Timer {
 public:
  // Prevents the function from running. True when it did (the timer had
  // neither fired nor been stopped); false when the function already ran or
  // is running.
  bool Stop();

 private:
  friend std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>);
  friend class TimerQueue;
  // Takes the function out (unless stopped) and runs it on a thread of its own.
  void fire();
  std::mutex mu_;
  bool done_ = false;
  std::function<void()> fn_;
};

std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn);

}  // namespace rdz::net
