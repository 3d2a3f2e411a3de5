// The robust task runner: runs a task body again after it panics, and gives
// up only when panics keep coming faster than a permitted rate for longer
// than a grace period.
//
// Run runs on the calling thread; separate Run calls share nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "log/log.h"

namespace rdz::agent {

struct RunOptions {
  // Permitted panics per second; 0 means 1.0.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before giving up; it also
  // sets the averaging age. 0 means 1 second.
  base::Duration Timeout{0};
  // Pause before running the body again after a panic; none when <= 0.
  base::Duration RetryDelay{0};
  // Report every caught panic, with the stack where it was raised, to
  // Logger (in its Warn family, line form).
  bool PrintStack = false;
  // Where reports go; null means standard error, each report on its own
  // line after the local date and time.
  std::shared_ptr<log::Logger> Logger;
  // Time source; empty means the real clock.
  std::shared_ptr<base::Clock> Clock;
};

// Runs `body` until it returns normally and returns the number of panics
// (rdz::Panic or any other exception) caught on the way. When the smoothed
// panic rate has stayed above RateLimit for Timeout, raises rdz::Panic
// "giving up after N errors at R/sec since T" instead.
int Run(const std::function<void()>& body, RunOptions options);
int Run(const std::function<void()>& body);

}  // namespace rdz::agent
