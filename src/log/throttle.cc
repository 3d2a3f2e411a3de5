/*
 * Lets one caller through per interval and hands it the count of calls refused since.
 */
#include "log/throttle.h"

#include <utility>

#include "base/format.h"

namespace rdz::log {

Throttle::Throttle(std::shared_ptr<base::Clock> clock, base::Duration every)
    : clock_(std::move(clock)), every_(every) {}

std::optional<std::string> Throttle::Admit() {
  const base::MonoTime now = clock_->Monotonic();
  std::lock_guard<std::mutex> l(mu_);
  // A refused call leaves last_ alone, so a steady flood still gets a line each interval.
  if (started_ && now - last_ < every_) {
    ++held_;
    return std::nullopt;
  }
  started_ = true;
  last_ = now;
  if (held_ == 0) return std::string();
  return Sprintf(" (%d similar messages suppressed)", std::exchange(held_, 0));
}

}  // namespace rdz::log
