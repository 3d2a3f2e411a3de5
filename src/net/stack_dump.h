// The stacks of every thread of the process, as text.
//
// Each thread is interrupted in turn with a dedicated real-time signal
// (kStackDumpSignal) whose handler writes the thread's frames; a thread that
// blocks the signal, or does not answer within a second, is listed without
// frames. Dumps are serialised; any thread may ask for one. The dump's
// state (where the handler writes, whether the thread answered) is global
// because a signal handler can reach nothing else, and the signal's
// disposition is the process's anyway.
#pragma once

#include <string>

#include "base/error.h"

namespace rdz::net {

// SIGRTMIN + 6: kept free for this use by the rest of the program.
int StackDumpSignal();

// "thread TID (NAME):" then one frame per line, for every thread.
Result<std::string> AllThreadStacks();

}  // namespace rdz::net
