// The ru-dedezorude daemon's entry point.
#include <time.h>

#include <cstdlib>

#include "agent/fatal.h"
#include "agent/signals.h"
#include "base/uptime.h"
#include "main/daemon.h"

int main() {
  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread takes hang-up, interrupt and terminate. Until
  // the exit sequence is installed at the end of Run, they end start-up.
  rdz::agent::BlockStandardSignals();
  rdz::agent::WatchStartupSignals();
  rdz::agent::InstallCrashHandler();
  rdz::agent::CatchPanic([] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    srandom(static_cast<unsigned>(now.tv_sec * 1000000000LL + now.tv_nsec));
    rdz::base::StartUptimeCounter();
    auto* rt = new rdz::main::Runtime;  // lives until the process ends
    rdz::main::ConfigInit(*rt);
    rdz::main::Run(*rt);
  });
  return 0;
}
