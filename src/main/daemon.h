// The daemon: reading the options and setting up what must exist before
// any task starts (ConfigInit), then starting the listeners and tasks and
// handing control to the signal handler (Run).
//
// Threading: both run on the main thread. Everything they create lives
// until the process ends: the exit path ends the process while tasks may
// still be running, so nothing here is ever destroyed.
#pragma once

#include <memory>

#include "api/client.h"
#include "config/config.h"
#include "delivery/backlog_bound.h"
#include "main/options.h"

namespace rdz::main {

struct Runtime {
  config::Config cfg;
  AggregatorOptions options;
  std::unique_ptr<delivery::AggregatorBacklog> backlog;
  std::shared_ptr<api::Client> client;
};

// Declares and parses the options and sets up the backlog bound, the
// network, the API client (with the configuration fetched from the API),
// and logging. Ends the process on the failures of the option table:
// status 1 (parse error, missing host id, log set-up), 3 (missing token),
// 4 (bad proxy), 7 (configuration fetch), and 0 for help-secret and
// license.
void ConfigInit(Runtime& rt);

// Start-up after ConfigInit: the process lock, the start line, the
// configuration report, profiling, check-in and the startup event, the
// listeners, the queues and the tasks; then the signal handler. Never
// returns.
[[noreturn]] void Run(Runtime& rt);

// Lets the tasks run on the processor the calling thread runs on now
// (every thread of the process), or on that one and one more.
void LimitProcessors(int count);

}  // namespace rdz::main
