/*
 * Carries the aggregator's serialised state between memory and one file on disk, in both
 * directions. Loading goes through openForLoad, which vets the opened descriptor, then readAll,
 * then Aggregator::Load; the path is unlinked whichever of these stops it. Saving serialises first
 * and touches the disk afterwards, so a failed Save leaves the existing file alone. Helpers hand
 * errors back as values, and the two entry points turn them into log lines and a bool.
 */
#include "accumulate/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/panic.h"
#include "log/log.h"

namespace rdz::accumulate {

namespace {

// The error number is passed in rather than read from errno here, so calls made while the message
// is built cannot change it. ENOENT gets its own kind because LoadStateFile logs a missing file at
// debug level, not as a warning.
Error sysError(const char* op, const std::string& path, int err) {
  return Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

// Reads the whole of a regular file that has `size` bytes according to
// fstat; a file that grows meanwhile is read only up to the limit.
Result<std::string> readAll(int fd, const std::string& path, size_t size) {
  std::string data;
  data.resize(size);
  size_t got = 0;
  for (;;) {
    // A full buffer does not prove end of file, so it grows and read is asked again until it
    // returns 0. With size 100, the first read fills 100 bytes, the buffer becomes 4196, the next
    // read returns 0 and the final resize cuts it back to 100. A size of 0 also grows before the
    // first read.
    if (got == data.size()) {
      if (data.size() >= kMaxStateFileBytes) break;
      data.resize(std::min(kMaxStateFileBytes, data.size() + 4096));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

// Opens the file for reading when it is safe to trust: not a symbolic link,
// a regular file, owned by us and not larger than the limit.
Result<int> openForLoad(const std::string& path, size_t& size) {
  // O_NONBLOCK: opening a FIFO planted at the path must not hang the task.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(sysError("open", path, errno));
  struct stat st;
  // Doubles as the failure flag: every check that fails fills it, so one exit below closes the
  // descriptor. The checks use fstat on the open descriptor, so they describe the very file that
  // will be read, even if the path is replaced meanwhile.
  std::string bad;
  if (::fstat(fd, &st) != 0) {
    bad = base::Sprintf("stat %s: %s", path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    bad = base::Sprintf("open %s: not a regular file", path);
  } else if (st.st_uid != ::geteuid()) {
    bad = base::Sprintf("open %s: owned by uid %d, not by uid %d", path, st.st_uid, ::geteuid());
  } else if (static_cast<uint64_t>(st.st_size) > kMaxStateFileBytes) {
    bad = base::Sprintf("open %s: file larger than %d bytes", path, kMaxStateFileBytes);
  }
  if (!bad.empty()) {
    ::close(fd);
    return Err(bad);
  }
  // Set on success alone; the caller then owns the descriptor and must close it.
  size = static_cast<size_t>(st.st_size);
  return fd;
}

}  // namespace

bool LoadStateFile(Aggregator& aggr, const std::string& path) {
  bool loaded = false;
  // Declared outside the try block so that the descriptor is still closed when reading or loading
  // throws; -1 means nothing was opened.
  int fd = -1;
  try {
    size_t size = 0;
    auto opened = openForLoad(path, size);
    if (!opened) {
      if (opened.error().kind() == ErrorKind::kNotFound) {
        log::Debugln("state file", path, "not found");
      } else {
        log::Warnln("error reading state file:", opened.error().message());
      }
    } else {
      fd = *opened;
      auto data = readAll(fd, path, size);
      if (!data) {
        log::Warnln("error reading state file:", data.error().message());
      } else if (Status err = aggr.Load(*data); !err.ok()) {
        log::Warnln("error loading state:", err->message());
      } else {
        log::Println("loaded state");
        loaded = true;
      }
    }
  } catch (const std::exception& e) {
    log::Warnln("PANIC loading state file:", e.what());
    loaded = false;
  }
  if (fd >= 0 && ::close(fd) != 0) {
    log::Warnln("error closing state file:", sysError("close", path, errno).message());
  }
  ::unlink(path.c_str());
  return loaded;
}

const char* WriteStepName(WriteStep step) {
  switch (step) {
    case WriteStep::kCreate:
      return "create";
    case WriteStep::kWrite:
      return "write";
    case WriteStep::kSync:
      return "sync";
    case WriteStep::kRename:
      return "rename";
    case WriteStep::kSyncDir:
      return "sync directory";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string TempPathFor(const std::string& path) { return path + ".tmp"; }

std::optional<WriteFailure> WriteFileAtomically(const std::string& path, std::string_view data) {
  const std::string tmp = TempPathFor(path);
  // Splits the path for the directory-relative calls: "a.dat" gives "." and "a.dat", "/a.dat"
  // gives "/" and "a.dat", "/x/a.dat" gives "/x" and "a.dat".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened counts as a failed create and names the temporary file,
  // since that is what could not be made.
  if (dirFd < 0) return WriteFailure{WriteStep::kCreate, sysError("open", tmp, errno)};
  // A leftover of a crash (or a link someone planted) is removed and the
  // file created anew; the exclusive create reports whatever is still in
  // the way.
  (void)::unlinkat(dirFd, (file + ".tmp").c_str(), 0);
  // The suffix must stay the same as in TempPathFor, whose result is used here just for messages.
  const auto failed = base::WriteFileAtomicallyAt(dirFd, file + ".tmp", file, data);
  ::close(dirFd);
  if (!failed) return std::nullopt;
  switch (failed->step) {
    case base::AtomicWriteStep::kCreate:
      return WriteFailure{WriteStep::kCreate, sysError("open", tmp, failed->err)};
    case base::AtomicWriteStep::kWrite:
      return WriteFailure{WriteStep::kWrite, sysError("write", tmp, failed->err)};
    case base::AtomicWriteStep::kSync:
      return WriteFailure{WriteStep::kSync, sysError("fsync", tmp, failed->err)};
    // WriteStep has no close step, so this is reported as kSync; the message still says "close".
    case base::AtomicWriteStep::kClose:
      return WriteFailure{WriteStep::kSync, sysError("close", tmp, failed->err)};
    case base::AtomicWriteStep::kRename:
      return WriteFailure{WriteStep::kRename, sysError("rename", path, failed->err)};
    case base::AtomicWriteStep::kSyncDir:
      break;
  }
  return WriteFailure{WriteStep::kSyncDir, sysError("fsync", dir, failed->err)};
}

bool SaveStateFile(const Aggregator& aggr, const std::string& path) {
  auto data = aggr.Save();
  if (!data) {
    log::Warnln("aggr.Save() error saving state:", data.error().message());
    return false;
  }
  if (auto f = WriteFileAtomically(path, *data)) {
    // Sync, rename and directory sync share the last text. After a failed directory sync the
    // result is false although the new file is already at the path.
    const char* what = f->step == WriteStep::kCreate  ? "os.Create() error saving state:"
                       : f->step == WriteStep::kWrite ? "aggr.Save() error saving state:"
                                                      : "file.Close() error saving state:";
    log::Warnln(what, f->error.message());
    return false;
  }
  log::Println("accumulate: saved state");
  return true;
}

}  // namespace rdz::accumulate
