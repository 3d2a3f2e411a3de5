// CancelToken: the one cancellation token of the program.
//
// A token is cancelled once, with a reason. Code can learn of it in three
// ways: poll Canceled(); wait on Done(), a capacity-0 channel that is closed
// at that moment (alone or inside a Select beside other channels); or
// register a callback with OnCancel (typically: close the connection a
// blocked call waits on), which Cancel runs on the cancelling thread.
//
// Thread-safety: every operation may be called from any thread. Share a
// token by shared_ptr (NewCancelToken) or own it in the object that cancels.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/chan.h"
#include "base/error.h"

namespace rdz::base {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled with `reason` (the first reason wins), closes
  // Done() and runs the callbacks registered so far. Later calls do nothing.
  void Cancel(Error reason);
  // Cancel with the reason "context canceled".
  void Cancel();
  bool Canceled() const;
  // The reason given to the first Cancel, if any.
  std::optional<Error> Reason() const;
  // Closed when the token is cancelled; never carries a value.
  Chan<std::monostate>& Done() { return done_; }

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
  Chan<std::monostate> done_{0};
};

inline std::shared_ptr<CancelToken> NewCancelToken() { return std::make_shared<CancelToken>(); }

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

}  // namespace rdz::base

namespace rdz {
using base::CancelToken;
}  // namespace rdz
