#include "accumulate/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/format.h"
#include "base/panic.h"
#include "log/log.h"

namespace rdz::accumulate {

namespace {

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
  size = static_cast<size_t>(st.st_size);
  return fd;
}

}  // namespace

bool LoadStateFile(Aggregator& aggr, const std::string& path) {
  bool loaded = false;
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

bool SaveStateFile(const Aggregator& aggr, const std::string& path) {
  // Whatever is at the path (a stale state, or a link someone planted) is
  // removed and the file is created anew; O_EXCL and O_NOFOLLOW make the
  // create fail rather than write through anything that reappears.
  // A failed removal is not reported here: the exclusive create below
  // reports whatever is still in the way.
  (void)::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warnln("os.Create() error saving state:", sysError("open", path, errno).message());
    return false;
  }
  Status err;
  if (auto data = aggr.Save(); !data) {
    err = data.error();
  } else {
    std::string_view rest = *data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = sysError("write", path, errno);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (!err.ok()) {
    ::close(fd);
    log::Warnln("aggr.Save() error saving state:", err->message());
    return false;
  }
  if (::close(fd) != 0) {
    log::Warnln("file.Close() error saving state:", sysError("close", path, errno).message());
    return false;
  }
  log::Println("accumulate: saved state");
  return true;
}

}  // namespace rdz::accumulate
