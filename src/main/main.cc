// The ru-dedezorude daemon's entry point, and that of its subcommands
// `status` and `top`, which only read a running daemon's control socket.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fatal.h"
#include "agent/signals.h"
#include "base/uptime.h"
#include "control/client.h"
#include "main/daemon.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "status") return rdz::control::StatusCommand(args, stdout, stderr);
    if (command == "top") return rdz::control::TopCommand(args, stdout, stderr);
  }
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
