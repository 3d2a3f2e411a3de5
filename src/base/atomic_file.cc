/*
 * Writes the data to a temporary file and renames it over the target. The data is synced before
 * the rename, so the new name never points at contents that are not yet on disk.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rdz::base {

std::optional<AtomicWriteFailure> WriteFileAtomicallyAt(int dirFd, const std::string& tmp, const std::string& name,
                                                        std::string_view data) {
  const int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Nothing is unlinked here: with O_EXCL, a file already at tmp was not made by this call.
  if (fd < 0) return AtomicWriteFailure{AtomicWriteStep::kCreate, errno};
  auto fail = [&](AtomicWriteStep step, bool open) {
    // Saved first, because close and unlinkat may overwrite errno.
    const int err = errno;
    if (open) ::close(fd);
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return AtomicWriteFailure{step, err};
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AtomicWriteStep::kWrite, true);
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(AtomicWriteStep::kSync, true);
  // Passes false because the descriptor must not be closed a second time, even after a failed
  // close.
  if (::close(fd) != 0) return fail(AtomicWriteStep::kClose, false);
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return fail(AtomicWriteStep::kRename, false);
  // The rename is durable only once the directory is.
  if (::fsync(dirFd) != 0) return AtomicWriteFailure{AtomicWriteStep::kSyncDir, errno};
  return std::nullopt;
}

}  // namespace rdz::base
