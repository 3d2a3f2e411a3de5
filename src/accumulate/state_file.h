// The state file: the accumulate task restores the aggregator's state from
// it when it starts and writes the state to it when it stops, so that a
// restart loses neither the pending points nor the counters' and derivers'
// memory. The file is deleted after every attempt to read it, so a state is
// used at most once.
//
// The path usually lies in a shared temporary directory, so the file is
// handled defensively: it is written by creating it anew (exclusively,
// without following a symbolic link, mode 0600) and read only when it is a
// regular file owned by the effective user, opened without following a link.
//
// Threading: both steps run on the accumulate task, before its loop starts
// and after it ends; nothing else touches the file meanwhile. Messages go to
// the process-wide logger.
#pragma once

#include <cstddef>
#include <string>

#include "accumulate/aggregator.h"

namespace rdz::accumulate {

// The largest state file that is read.
inline constexpr size_t kMaxStateFileBytes = size_t{1} << 30;

// Loads the state file at `path` into `aggr` and deletes the file. Returns
// true when the state was loaded; on false the aggregator is unchanged and
// the reason has been logged ("state file <path> not found" at debug level,
// else "error reading state file:", "error loading state:" or "PANIC loading
// state file:" as warnings).
bool LoadStateFile(Aggregator& aggr, const std::string& path);

// Saves the state of `aggr` to a new file at `path`, replacing whatever is
// there. Failures are logged as warnings ("os.Create() error saving state:",
// "aggr.Save() error saving state:", "file.Close() error saving state:");
// success logs "accumulate: saved state". Returns true on success.
bool SaveStateFile(const Aggregator& aggr, const std::string& path);

}  // namespace rdz::accumulate
