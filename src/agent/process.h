// Small process utilities: the process lock that keeps a second instance for
// the same host from running, and the test whether a supervisor started us.
//
// LockProcess is meant for the start-up thread; IsSupervisorChild may be
// called from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace rdz::agent {

// Takes the process lock in file `name` of directory `dir`: creates `dir`
// and its missing parents (0755; failing that, ends the process through the
// FATAL log family), opens the file read-only (creating it 0400) and locks it
// without waiting. The file stays open, and locked, for the life of the
// process. Another process holding the lock gives the would-block error,
// of kind kBusy. A link, a FIFO or anything else but a regular file at the
// path is refused without being followed or waited on.
Status LockProcess(const std::string& dir, const std::string& name);

// LockProcess, ending the process when the lock is not taken: a reason other
// than another process holding the lock (a link or FIFO at the path, a file
// that cannot be opened) is logged first as a WARN line; then "another
// instance appears to be running" goes to standard error and the process
// exits with status 5.
void LockProcessOrExit(const std::string& dir, const std::string& name);

// An exclusive, non-blocking advisory lock on the whole open file `fd`. A
// lock held elsewhere gives the would-block error, of kind kBusy.
Status LockFile_NoBlock(int fd);

// True when "__NR_SUPERVISOR" is set to a non-empty value. The first call in
// the process writes the DEBUG line "IsSupervisorChild true|false".
bool IsSupervisorChild();

}  // namespace rdz::agent
