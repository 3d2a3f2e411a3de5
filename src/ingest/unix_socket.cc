#include "ingest/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "ingest/sockets.h"

namespace rdz::ingest {
namespace {

// Creates dir and its missing parents with mode 0755.
Status mkdirAll(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error(Sprintf("mkdir %s: %s", prefix, sock::ErrnoText(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(Sprintf("stat %s: %s", dir, sock::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(Sprintf("mkdir %s: not a directory", dir));
  return OkStatus();
}

// An existing directory that nobody else can put files into (or, with the
// sticky bit, remove or replace ours in).
Status checkDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(Sprintf("stat %s: %s", dir, sock::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(Sprintf("%s: not a directory", dir));
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error(Sprintf("%s: writable by others", dir));
  }
  return OkStatus();
}

Result<int> listenUnix(const std::string& path, mode_t mode) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Err(Sprintf("listen unix %s: bind: socket path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(Sprintf("listen unix %s: socket: %s", path, sock::ErrnoText(errno)));
  // The socket file takes this mode (less the umask) at bind, so it is never
  // open to others. The mode is set only here: a chmod by path after bind
  // would follow a link put in the socket file's place meanwhile.
  if (::fchmod(fd, mode) != 0) {
    std::string e = sock::ErrnoText(errno);
    sock::CloseFd(fd);
    return Err(Sprintf("listen unix %s: fchmod: %s", path, e));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = sock::ErrnoText(errno);
    sock::CloseFd(fd);
    return Err(Sprintf("listen unix %s: bind: %s", path, e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    std::string e = sock::ErrnoText(errno);
    sock::CloseFd(fd);
    return Err(Sprintf("listen unix %s: listen: %s", path, e));
  }
  return fd;
}

}  // namespace

Result<int> ListenUnixSocket(const std::string& path, const UnixSocketSpec& spec) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (slash == std::string::npos || dir.empty() || dir == ".") return Err(Sprintf("invalid socket path %s", path));
  if (!spec.makeDirs) {
    if (auto err = checkDir(dir); !err.ok()) {
      return Err(Sprintf("cannot use dir for socket %s : %s", path, err->message()));
    }
  }
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0 && spec.makeDirs) {
    if (auto err = mkdirAll(dir); !err.ok()) {
      return Err(Sprintf("cannot create dir for socket %s : %s", path, err->message()));
    }
  }
  auto fd = listenUnix(path, spec.mode);
  if (!fd) {
    ::unlink(path.c_str());
    return Err(Sprintf("cannot create listener for socket %s : %s", path, fd.error().message()));
  }
  return fd;
}

}  // namespace rdz::ingest
