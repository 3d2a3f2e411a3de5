// rdz_drain: the bare receive loop that aggregator throughput is compared
// with. It receives what rdz_traffic sends, counts it and does nothing else.
//
//   rdz_drain --mode text|bin|unix --addr A [--rcvbuf BYTES]
//
// text and bin: one UDP socket on A (host:port) with a receive buffer of
// --rcvbuf bytes (default 32 MiB), one recv per datagram; text counts the
// lines of each datagram, bin the record count of each message header.
// unix: a stream socket listening on the path A; every accepted connection
// is read to its end and split at the size field of each message.
// The first line on standard output is "ready" once the socket is open.
// SIGINT or SIGTERM ends the loop, after which one line reports the counts:
//   datagrams=N observations=N bytes=N kernel_drops=N truncated=N
// kernel_drops is the socket's overflow count (SO_RXQ_OVFL) and truncated
// the datagrams longer than the receive buffer of the daemon's own listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "base/netaddr.h"
#include "ingest/binary.h"
#include "ingest/server.h"

namespace {

volatile sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "rdz_drain: %s\n", msg.c_str());
  std::exit(2);
}

struct Counts {
  uint64_t datagrams = 0, observations = 0, bytes = 0, drops = 0, truncated = 0;
};

uint16_t be16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// Waits until fd is readable or a signal asked to stop; false on stop.
bool waitReadable(int fd) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
  }
  return false;
}

void drainUDP(const std::string& addr, bool text, int64_t rcvbuf, Counts& c) {
  auto hp = rdz::SplitHostPort(addr);
  if (!hp) fail(hp.error().message());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hp->second.c_str())));
  if (inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr) != 1) fail("not an IPv4 address: " + hp->first);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fail(addr + ": " + std::strerror(errno));
  }
  const int size = static_cast<int>(rcvbuf);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    fail(std::string("SO_RCVBUF: ") + std::strerror(errno));
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) != 0)
    fail(std::string("SO_RXQ_OVFL: ") + std::strerror(errno));
  std::printf("ready\n");
  std::fflush(stdout);

  const size_t limit = text ? rdz::ingest::kTextBufferSize : rdz::ingest::kBinBufferSize;
  std::vector<char> buf(65536);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  uint32_t drops = 0;  // the kernel's count since the socket opened
  while (waitReadable(fd)) {
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &mh, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        fail(std::string("recvmsg: ") + std::strerror(errno));
      }
      for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&drops, CMSG_DATA(cm), sizeof drops);
        }
      }
      size_t len = static_cast<size_t>(n);
      ++c.datagrams;
      c.bytes += len;
      if (len > limit) {
        ++c.truncated;
        len = limit;
      }
      if (text) {
        const char* p = buf.data();
        const char* end = p + len;
        uint64_t lines = 0;
        while (p < end) {
          const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
          ++lines;
          if (nl == nullptr) break;
          p = static_cast<const char*>(nl) + 1;
        }
        c.observations += lines;
      } else if (len >= rdz::ingest::kBinHeaderLen) {
        c.observations += be16(buf.data() + 2);
      }
    }
  }
  c.drops = drops;
  close(fd);
}

void drainUnix(const std::string& path, Counts& c) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) fail("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    fail(path + ": " + std::strerror(errno));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(1 << 20);
  while (waitReadable(fd)) {
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    size_t have = 0;
    for (;;) {
      ssize_t n = read(conn, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) {
        if (stop) break;
        continue;
      }
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      c.bytes += static_cast<size_t>(n);
      size_t off = 0;
      while (have - off >= rdz::ingest::kBinHeaderLen) {
        size_t size = be16(buf.data() + off);
        if (size < rdz::ingest::kBinHeaderLen) fail("bad message size in the stream");
        if (have - off < size) break;
        ++c.datagrams;
        c.observations += be16(buf.data() + off + 2);
        off += size;
      }
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
    close(conn);
  }
  close(fd);
  unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "text", addr;
  int64_t rcvbuf = 32 << 20;
  rdz::tools::Args args(argc, argv, fail);
  while (args.Next()) {
    const std::string& a = args.Flag();
    const std::string v = args.Value();
    if (a == "--mode") {
      mode = v;
    } else if (a == "--addr") {
      addr = v;
    } else if (a == "--rcvbuf") {
      rcvbuf = std::atoll(v.c_str());
    } else {
      fail("unknown flag " + a + " (usage: rdz_drain --mode text|bin|unix --addr A [--rcvbuf BYTES])");
    }
  }
  if (addr.empty()) fail("--addr is required");
  struct sigaction act {};
  act.sa_handler = onSignal;  // no SA_RESTART: a blocking read returns EINTR
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  Counts c;
  if (mode == "text" || mode == "bin") {
    drainUDP(addr, mode == "text", rcvbuf, c);
  } else if (mode == "unix") {
    drainUnix(addr, c);
  } else {
    fail("unknown mode " + mode);
  }
  std::printf("datagrams=%llu observations=%llu bytes=%llu kernel_drops=%llu truncated=%llu\n",
              static_cast<unsigned long long>(c.datagrams), static_cast<unsigned long long>(c.observations),
              static_cast<unsigned long long>(c.bytes), static_cast<unsigned long long>(c.drops),
              static_cast<unsigned long long>(c.truncated));
  return 0;
}
