// Small POSIX socket helpers for the listeners. Internal to ingest.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::ingest::sock {

// strerror text of an errno value.
std::string ErrnoText(int err);

// The socket's local address as "ip:port" ("[ip]:port" for IPv6).
std::string LocalAddr(int fd);

// Sets the receive buffer size (beyond the system cap where the process
// is privileged); returns the error text on failure.
Status SetRecvBuffer(int fd, int64_t size);

// The receive buffer size the kernel keeps for fd, in the terms it was
// asked in (Linux reports twice the size set, the rest being its own
// bookkeeping); 0 when it cannot be read.
int64_t RecvBufferSize(int fd);

// Closes fd, retrying nothing (EINTR on close must not be retried on Linux).
int CloseFd(int fd);

}  // namespace rdz::ingest::sock
