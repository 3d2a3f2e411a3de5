// The ways out of the process other than a stop signal: a fatal error with
// a status of the caller's choice, a panic that reaches the top of the main
// thread, and a crash.
//
// Every fatal path writes its line and then ends the process with _exit,
// running no clean-up; a watchdog thread ends it after 5 seconds anyway, so
// a log destination that blocks cannot keep the process alive.
//
// Threading: any thread may call these; the crash handler is installed once
// by start-up.
#pragma once

#include <functional>
#include <string>

#include "log/log.h"

namespace rdz::agent {

// Writes "[FATAL] pid[N] TEXT" through the process logger, with the process
// id at every level, and nothing at level 0. `where` is the position shown
// when source positions are on.
void logFatal(const std::string& text, const log::SourceLoc& where = log::SourceLoc::current());

// Writes the line with logFatal and exits with `code`.
[[noreturn]] void fatalExit(int code, const std::string& text, const log::SourceLoc& where);

// Fatal exit with a chosen status: the operands separated by single spaces,
// written as a FATAL line, then exit with `code`.
template <class... A>
[[noreturn]] void Fatalln(int code, log::FirstArg first, const A&... rest) {
  fatalExit(code, log::detail::lineText(first, rest...), first.where);
}

// The exit status after a panic on the main thread.
inline constexpr int kPanicExitStatus = 125;

// Runs the main thread's body. When it leaves through an exception, writes
// the FATAL line "PANIC: <what> <stack>" (the stack where an rdz::Panic was
// raised, otherwise where it was caught) and exits with status 125.
void CatchPanic(const std::function<void()>& body);

// Makes SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT leave a trace: one
// FATAL line naming the signal and the faulting address (or the sender),
// then the stack of the faulting thread, written with async-signal-safe
// calls to `fd` (standard error by default, where a log file captures it);
// then the signal's default action ends the process, so that core dumps and
// supervisors see the real cause. The calling thread also gets an
// alternate signal stack, so that a stack overflow on it is reported too.
void InstallCrashHandler(int fd = 2);

}  // namespace rdz::agent
