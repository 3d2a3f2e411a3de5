// Context: a minimal cancellation token.
//
// A Context is cancelled once; its Done() channel (capacity 0) is closed at
// that moment, so any task can wait for cancellation with Recv or inside a
// Select beside its other channels. Thread-safe; share it by shared_ptr.
#pragma once

#include <memory>
#include <variant>

#include "base/chan.h"

namespace rdz::base {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Closes Done(). Cancelling twice is harmless.
  void Cancel() { done_.Close(); }
  bool Canceled() { return done_.Closed(); }
  // Closed when the context is cancelled; never carries a value.
  Chan<std::monostate>& Done() { return done_; }

 private:
  Chan<std::monostate> done_{0};
};

inline std::shared_ptr<Context> NewContext() { return std::make_shared<Context>(); }

}  // namespace rdz::base

namespace rdz {
using base::Context;
}  // namespace rdz
