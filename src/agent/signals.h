// Signals and the exit sequence.
//
// Hang-up, interrupt and terminate are never handled inside a signal
// handler: BlockStandardSignals, called first thing in main before any
// thread starts, blocks them in the main thread and so in every thread
// started later. One thread of its own takes them with sigwaitinfo, started
// by WatchStartupSignals (or else by HandleStandardSignals). While start-up
// may still wait on outside services, a signal ends it with a FATAL line
// naming the signal and the step set by SetStartupStep. From
// DeferStartupSignals (or HandleStandardSignals) on, the signals go to
// HandleStandardSignals' caller through a queue of one (a signal that finds
// the queue full is dropped), and wait there until it runs. The switch
// happens under a lock, so a signal that arrives meanwhile is one or the
// other, never lost.
//
// The agent's HandleStandardSignals runs the exit sequence on the first
// signal: the shutdown event and the exit callback run side by side for at
// most 5.5 seconds, one summary line is logged, and the process exits with
// status 0, abandoning whatever still runs.
//
// The signal state (the watching thread, the queue, the start-up step) is
// global rather than handed around: signal masks and dispositions belong to
// the process, and the one thread that takes the signals serves all of it.
//
// Threading: signal handling is process-wide and installed once; a second
// installation raises rdz::Panic "HandleStandardSignals called twice".
// ExitProgress may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/events.h"
#include "base/clock.h"

namespace rdz::agent {

// Blocks hang-up, interrupt and terminate in the calling thread, and so in
// every thread it starts afterwards.
void BlockStandardSignals();

// From now until DeferStartupSignals or HandleStandardSignals is called,
// hang-up, interrupt and terminate end the process at once through the FATAL log family (status 1)
// with "start-up stopped by signal (SIGNAL) while STEP". Call after
// BlockStandardSignals; later calls do nothing.
void WatchStartupSignals();

// Ends the fatal watch before the exit sequence exists: for the last part
// of start-up, which waits on nothing outside (opening the listeners,
// starting the tasks), a signal is kept for HandleStandardSignals, so that
// a stop right after start-up still saves the state and exits cleanly.
void DeferStartupSignals();

// What start-up is doing now, for that line, such as "fetching the
// configuration from the API" (initially "starting"). `step` must live as
// long as the process: a string literal.
void SetStartupStep(const char* step);

// The text form of a signal: "hangup", "interrupt", "terminated", or
// "signal N" for others.
std::string SignalText(int sig);

// Takes the three standard signals from now on and calls `handler` on the
// calling thread with each one received, for ever.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

// What the exit callback is doing, for the summary line when it takes too
// long: a text, or a function that describes the stage (for an object
// whose state tells more than a fixed text).
class ExitProgress {
 public:
  void Set(std::string text);
  void Set(std::function<std::string()> describe);
  // The text; "panic" when describing it throws.
  std::string String();

 private:
  std::mutex mu_;
  std::string text_;
  std::function<std::string()> describe_;
};

// The program's clean-up on exit: gets the signal and the progress value,
// returns true when everything was closed cleanly.
using ExitCallback = std::function<bool(int sig, ExitProgress& progress)>;

// The tags of the summary line.
struct ExitTags {
  std::string event;  // "[event:sent]" or "[event:timeout]"
  std::string extra;  // "[extra:clean|dirty|panic]", "[extra:timeout:STAGE]", or empty without a callback
};

// The time both halves of the exit get.
inline constexpr base::Duration kExitLimit = std::chrono::milliseconds(5500);

// Runs `sendShutdown` and, when given, `callback` on two threads of their
// own and waits for both, or until `limit` has passed on `clock`; returns the
// tags. A thread still running then is abandoned (it owns what it uses).
// A callback that throws is reported as "[extra:panic]" after the INFO line
// "EXIT CLEANUP PANIC: <what>\n<stack>".
ExitTags RunExitSequence(int sig, std::function<void()> sendShutdown, ExitCallback callback, base::Clock& clock,
                         base::Duration limit = kExitLimit);

// The agent's signal handling: on the first signal, RunExitSequence with
// the shutdown event ("NAME VERSION stopped: signal received (SIGNAL)") and
// `exitCallback` (may be empty), then the INFO line "NAME version VERSION
// exiting on SIGNAL EVENTTAG EXTRATAG" and exit status 0.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<EventClient> client, uint64_t hostID, const std::string& name,
                                        const std::string& version, ExitCallback exitCallback);

}  // namespace rdz::agent
