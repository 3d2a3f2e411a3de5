// The ru-dedezorude daemon's entry point.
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
    rdz::base::StartUptimeCounter();
    auto* rt = new rdz::main::Runtime;  // lives until the process ends
    rdz::main::ConfigInit(*rt);
    rdz::main::Run(*rt);
  });
  return 0;
}
