// Throttle: at most one log line of a kind per interval, for messages that
// outside input can cause in any number (a sender's bad lines, a flood of
// connections). The lines held back are counted, and the count goes on the
// next line let through as the suffix " (N similar messages suppressed)".
// A count still pending when such messages stop is reported with the next
// line of the kind, whenever that comes.
//
// Time is the monotonic reading of the clock given, so tests step a fake
// clock. Thread-safe: the tasks of one listener share its throttles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace rdz::log {

class Throttle {
 public:
  // Lets a line through when at least `every` has passed since the last one
  // let through (the first one always).
  explicit Throttle(std::shared_ptr<base::Clock> clock, base::Duration every = std::chrono::seconds(1));

  // Whether a line of the kind may be written now. If so, returns the suffix
  // to append to its text: "" when nothing was held back since the last
  // one, else " (N similar messages suppressed)". If not, counts the line as
  // held back and returns nothing.
  std::optional<std::string> Admit();

 private:
  const std::shared_ptr<base::Clock> clock_;
  const base::Duration every_;
  std::mutex mu_;
  bool started_ = false;
  base::MonoTime last_;
  uint64_t held_ = 0;
};

}  // namespace rdz::log
