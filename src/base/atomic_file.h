// Replacing a file so that a crash at any moment leaves the old file or the
// new one, never a torn one: the one way the daemon writes files it reads
// back after a restart (the accumulator's state, spooled units).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rdz::base {

// The step of WriteFileAtomicallyAt that failed.
enum class AtomicWriteStep { kCreate, kWrite, kSync, kClose, kRename, kSyncDir };

struct AtomicWriteFailure {
  AtomicWriteStep step;
  int err;  // errno
};

// In the directory `dirFd`: creates `tmp` exclusively (not through a link,
// mode 0600), writes `data`, flushes it to disk, renames it over `name` and
// flushes the directory. On failure the temporary file is removed and `name`
// is as it was (or, after a failed directory flush, already replaced).
// Callers that may find a leftover `tmp` of a crash remove it first.
std::optional<AtomicWriteFailure> WriteFileAtomicallyAt(int dirFd, const std::string& tmp, const std::string& name,
                                                        std::string_view data);

}  // namespace rdz::base
