// A small program for the exit tests: it runs one way of ending the process
// (named by its argument) the way the daemon's main would, so that the test
// can watch the status, the lines and the time from outside. It writes
// "ready" once the stop signals are blocked; the test may signal it then.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "agent/fatal.h"
#include "agent/signals.h"
#include "base/chan.h"
#include "base/panic.h"
#include "log/log.h"

namespace {

using namespace std::chrono_literals;
using rdz::agent::ExitProgress;

// Blocks the calling thread for good: a stuck API call or clean-up stage.
[[noreturn]] void blockForever() {
  rdz::Chan<int> never(0);
  never.Recv();
  for (;;) {
  }
}

// An API that takes `delay` to accept an event, or never answers.
class SlowEvents final : public rdz::agent::EventClient {
 public:
  explicit SlowEvents(std::chrono::milliseconds delay, bool answers = true) : delay_(delay), answers_(answers) {}
  rdz::api::ApiResult Create(rdz::api::Event& e) override {
    rdz::log::Println("event to API:", e.Type, "/", e.Message);
    if (!answers_) blockForever();
    std::this_thread::sleep_for(delay_);
    return {};
  }

 private:
  std::chrono::milliseconds delay_;
  bool answers_;
};

// A destination that never takes a line.
class BlockedSink final : public rdz::log::Sink {
 public:
  rdz::Status WriteLine(std::string_view) override { blockForever(); }
};

[[noreturn]] void stopOnSignal(bool eventAnswers, rdz::agent::ExitCallback cb) {
  rdz::agent::HandleStandardSignals(std::make_shared<SlowEvents>(200ms, eventAnswers), 42, "ru-dedezorude", "1.2.3",
                                    std::move(cb));
}

void raisePanic(const std::string& what) { throw rdz::Panic(what); }

void run(const std::string& mode) {
  if (mode == "clean") {
    stopOnSignal(true, [](int, ExitProgress& p) {
      p.Set("closing");
      std::this_thread::sleep_for(1s);
      return true;
    });
  } else if (mode == "event-hangs") {
    stopOnSignal(false, [](int, ExitProgress&) { return true; });
  } else if (mode == "stuck") {
    stopOnSignal(true, [](int, ExitProgress& p) -> bool {
      p.Set("asExited");
      p.Set("senderExited");
      blockForever();
    });
  } else if (mode == "dirty") {
    stopOnSignal(true, [](int, ExitProgress&) { return false; });
  } else if (mode == "cleanup-panics") {
    stopOnSignal(true, [](int, ExitProgress&) -> bool {
      raisePanic("cleanup broke");
      return true;
    });
  } else if (mode == "twice") {
    rdz::agent::HandleStandardSignals([](int) {
      try {
        rdz::agent::HandleStandardSignals([](int) {});
      } catch (const rdz::Panic& p) {
        rdz::log::Println("second call:", p.message());
        _exit(9);
      }
    });
  } else if (mode == "startup-stuck") {
    // Start-up waiting on an API that never answers.
    rdz::agent::SetStartupStep("fetching the configuration from the API");
    rdz::agent::WatchStartupSignals();
    blockForever();
  } else if (mode == "startup-deferred") {
    // The last part of start-up: a signal waits for the exit sequence.
    rdz::agent::DeferStartupSignals();
    rdz::agent::WatchStartupSignals();
    stopOnSignal(true, [](int, ExitProgress&) { return false; });
  } else if (mode == "fatal-level0") {
    rdz::log::SetLevel(0);
    rdz::agent::Fatalln(4, "bad", "proxy");
  } else if (mode == "fatal-level1") {
    rdz::log::SetLevel(1);
    rdz::agent::Fatalln(3, "missing", "API token");
  } else if (mode == "fatal-blocked") {
    // Starts on a signal, so that the test knows when the 5 s began.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    sigwait(&term, &sig);
    rdz::log::SetDestination(std::make_shared<BlockedSink>());
    rdz::agent::Fatalln(7, "cannot fetch the configuration");
  } else if (mode == "main-panic") {
    raisePanic("kaboom");
  } else if (mode == "segv") {
    rdz::agent::InstallCrashHandler();
    volatile int* p = nullptr;
    *p = 1;
  }
  rdz::log::Println("unknown mode", mode);
}

}  // namespace

int main(int argc, char** argv) {
  rdz::agent::BlockStandardSignals();
  rdz::agent::CatchPanic([&] {
    std::fputs("ready\n", stderr);
    if (argc > 1) run(argv[1]);
  });
  return 2;
}
