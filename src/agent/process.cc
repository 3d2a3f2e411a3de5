#include "agent/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace rdz::agent {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// mkdir -p with mode 0755 (before the umask). Empty on success.
std::string makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;  // the leading "/"
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return "mkdir " + path + ": " + errnoText(err);
  }
  return "";
}

}  // namespace

Status LockFile_NoBlock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return Error(errnoText(errno));
  }
  return std::nullopt;
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto err = makeDirs(dir); !err.empty()) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  if (auto st = LockFile_NoBlock(fd)) {
    ::close(fd);
    return st;
  }
  // The descriptor is deliberately never closed: closing it would release
  // the lock.
  return std::nullopt;
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__NR_SUPERVISOR");
  bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %s", child ? "true" : "false"); });
  return child;
}

}  // namespace rdz::agent
