// The state file: the accumulate task restores the aggregator's state from
// it when it starts and writes the state to it when it stops, so that a
// restart loses neither the pending points nor the counters' and derivers'
// memory. The file is deleted after every attempt to read it, so a state is
// used at most once.
//
// The path usually lies in a shared temporary directory, so the file is
// handled defensively: it is read only when it is a regular file owned by
// the effective user, opened without following a link, and it is written
// atomically: into a temporary file beside it (created anew, exclusively,
// without following a symbolic link, mode 0600), which is flushed to disk
// and then renamed over the path, and the directory is flushed too. A crash
// at any point leaves either the old file or the new one, never a torn one.
//
// Threading: loading runs on the accumulate task before its loop starts;
// writes come from the task (its exit save) and from its checkpoint writer,
// never at the same time. Messages go to the process-wide logger.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// Saves the state of `aggr` to `path` with WriteFileAtomically, replacing
// whatever is there. Failures are logged as warnings ("os.Create() error
// saving state:" when the temporary file cannot be created, "aggr.Save()
// error saving state:" when the state cannot be serialised or written,
// "file.Close() error saving state:" when it cannot be flushed, closed or
// renamed into place); success logs "accumulate: saved state". Returns true
// on success.
bool SaveStateFile(const Aggregator& aggr, const std::string& path);

// The step of WriteFileAtomically that failed.
enum class WriteStep { kCreate, kWrite, kSync, kRename, kSyncDir };
const char* WriteStepName(WriteStep step);

struct WriteFailure {
  WriteStep step;
  Error error;
};

// Replaces the file at `path` by one holding `data`: writes `data` to
// TempPathFor(path) (a leftover there is removed first, then the file is
// created exclusively, not through a link, mode 0600), flushes it to disk,
// renames it over `path` and flushes the directory. On failure the
// temporary file is removed and `path` is as it was (or, after a failed
// directory flush, already replaced).
std::optional<WriteFailure> WriteFileAtomically(const std::string& path, std::string_view data);

// The temporary file WriteFileAtomically writes before the rename.
std::string TempPathFor(const std::string& path);

}  // namespace rdz::accumulate
