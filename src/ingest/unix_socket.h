// Listening Unix stream sockets, made with care: the path is checked, a
// stale file at it replaced, its directory created or checked, and the
// socket file's mode set on the descriptor before bind, so it is never open
// to others and no link put in its place is followed. The binary listener
// and the control socket both make theirs here.
//
// Threading: no state; call from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace rdz::ingest {

struct UnixSocketSpec {
  // The socket file's mode (less the umask).
  mode_t mode = 0700;
  // Create missing directories (mode 0755). When false the directory must
  // exist already, be a directory and not be writable by others unless it
  // has the sticky bit (as /tmp).
  bool makeDirs = true;
};

// Listens on `path` (which must be absolute, or at least name a directory)
// and returns the descriptor (close-on-exec, blocking). Whatever is at the
// path is removed first (a socket left by an earlier run). Errors:
//   "invalid socket path PATH"
//   "cannot create dir for socket PATH : ..." (makeDirs)
//   "cannot use dir for socket PATH : ..." (without makeDirs)
//   "cannot create listener for socket PATH : listen unix PATH: ..."
Result<int> ListenUnixSocket(const std::string& path, const UnixSocketSpec& spec);

}  // namespace rdz::ingest
