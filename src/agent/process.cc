#include "agent/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    if (errno == EWOULDBLOCK) return Error(errnoText(errno), ErrorKind::kBusy);
    if (errno != EINTR) return Error(errnoText(errno));
  }
  return OkStatus();
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (auto err = makeDirs(dir); !err.empty()) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  std::string path = dir + "/" + name;
  // The daemon may run as root in a directory others can write to: a link
  // planted at the path must not make it create or lock the link's target,
  // and a FIFO must not hold start-up in the open. So no links, O_NONBLOCK
  // for the open itself, and nothing but a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0400);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error("stat " + path + ": " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  if (auto err = LockFile_NoBlock(fd); !err.ok()) {
    ::close(fd);
    return err;
  }
  // The descriptor is deliberately never closed: closing it would release
  // the lock.
  return OkStatus();
}

void LockProcessOrExit(const std::string& dir, const std::string& name) {
  auto err = LockProcess(dir, name);
  if (err.ok()) return;
  if (err->kind() != ErrorKind::kBusy) log::Warnln("can't take the process lock:", err->message());
  std::fputs("another instance appears to be running\n", stderr);
  std::exit(5);
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__NR_SUPERVISOR");
  bool child = v != nullptr && *v != '\0';
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %s", child ? "true" : "false"); });
  return child;
}

}  // namespace rdz::agent
