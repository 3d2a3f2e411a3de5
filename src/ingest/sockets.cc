#include "ingest/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace rdz::ingest::sock {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return Sprintf("%s:%d", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return Sprintf("[%s]:%d", ip, ntohs(a->sin6_port));
  }
  return "";
}

Status SetRecvBuffer(int fd, int64_t size) {
  if (size < 0 || size > std::numeric_limits<int>::max()) return Error(Sprintf("invalid buffer size %d", size));
  int v = static_cast<int>(size);
  // The forced form lifts the system-wide cap (net.core.rmem_max) when the
  // process may do so; otherwise the kernel silently caps the plain one.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) == 0) return OkStatus();
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0) {
    return Error("setsockopt: " + ErrnoText(errno));
  }
  return OkStatus();
}

int64_t RecvBufferSize(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return 0;
  return v / 2;
}

int CloseFd(int fd) { return fd >= 0 ? ::close(fd) : 0; }

}  // namespace rdz::ingest::sock
