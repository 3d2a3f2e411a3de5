#include "net/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace rdz::net {
namespace {

std::string errnoText(int e) {
  char buf[128];
  return std::string(strerror_r(e, buf, sizeof buf));
}

int64_t toNanos(Deadline t) {
  return t == Deadline{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string sockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return "?";
  }
  return JoinHostPort(host, std::to_string(port));
}

// Outcome of waiting for a descriptor.
enum class Wait { kReady, kTimeout, kWoken };

// Waits until `fd` is ready for `events`, the deadline (steady nanoseconds,
// 0 for none) passes, or `wakefd` becomes readable.
Wait waitFd(int fd, short events, int wakefd, int64_t deadlineNs) {
  for (;;) {
    int timeoutMs = -1;
    if (deadlineNs != 0) {
      int64_t now = toNanos(Clock::now());
      if (now >= deadlineNs) return Wait::kTimeout;
      int64_t left = deadlineNs - now;
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {wakefd, POLLIN, 0}};
    int r = ::poll(p, wakefd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kReady;  // let the caller's system call report the problem
    }
    if (wakefd >= 0 && (p[1].revents & POLLIN)) return Wait::kWoken;
    if (r > 0) return Wait::kReady;
  }
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, int wakefd, std::string local, std::string remote)
      : fd_(fd), wakefd_(wakefd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpConn() override {
    ::close(fd_);
    ::close(wakefd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      if (closed_.load()) return closedError("read");
      int64_t dl = rd_.load();
      if (dl != 0 && toNanos(Clock::now()) >= dl) return timeoutError("read");
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Err("EOF", ErrorKind::kEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", errno);
      if (waitFd(fd_, POLLIN, wakefd_, dl) == Wait::kTimeout) return timeoutError("read");
    }
  }

  Result<size_t> Write(const char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (closed_.load()) return closedError("write");
      int64_t dl = wr_.load();
      if (dl != 0 && toNanos(Clock::now()) >= dl) return timeoutError("write");
      ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
      if (waitFd(fd_, POLLOUT, wakefd_, dl) == Wait::kTimeout) return timeoutError("write");
    }
    return done;
  }

  Status Close() override {
    if (closed_.exchange(true)) return Error("close tcp " + local_ + "->" + remote_ + ": use of closed network connection", ErrorKind::kClosed);
    ::shutdown(fd_, SHUT_RDWR);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakefd_, &one, sizeof one);
    return OkStatus();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Status SetDeadline(Deadline t) override {
    rd_.store(toNanos(t));
    wr_.store(toNanos(t));
    return OkStatus();
  }
  Status SetReadDeadline(Deadline t) override {
    rd_.store(toNanos(t));
    return OkStatus();
  }
  Status SetWriteDeadline(Deadline t) override {
    wr_.store(toNanos(t));
    return OkStatus();
  }

  bool ReadyForReuse() override {
    if (closed_.load()) return false;
    char b;
    for (;;) {
      ssize_t r = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      // Only "nothing to read yet" leaves the connection as it was left.
      return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void setLinger(int seconds) {
    linger l{1, seconds};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

 private:
  tl::unexpected<Error> timeoutError(const char* op) const {
    return Err(std::string(op) + " tcp " + local_ + "->" + remote_ + ": i/o timeout", ErrorKind::kTimeout);
  }
  tl::unexpected<Error> closedError(const char* op) const {
    return Err(std::string(op) + " tcp " + local_ + "->" + remote_ + ": use of closed network connection",
               ErrorKind::kClosed);
  }
  tl::unexpected<Error> opError(const char* op, int e) const {
    return Err(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + errnoText(e),
               e == EPIPE || e == ECONNRESET ? ErrorKind::kReset : ErrorKind::kGeneric);
  }

  int fd_;
  int wakefd_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rd_{0}, wr_{0};
};

// Connects one socket to one resolved address. On success the descriptor
// and its wake descriptor are owned by the returned connection.
Result<std::unique_ptr<Conn>> connectOne(CancelToken* cancel, const addrinfo* ai, int64_t deadlineNs,
                                         const TcpOptions& opts) {
  sockaddr_storage peer{};
  std::memcpy(&peer, ai->ai_addr, ai->ai_addrlen);
  std::string peerText = sockaddrText(peer);
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("dial tcp " + peerText + ": socket: " + errnoText(errno));
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    int e = errno;
    ::close(fd);
    return Err("dial tcp " + peerText + ": eventfd: " + errnoText(e));
  }
  auto fail = [&](std::string text, ErrorKind kind = ErrorKind::kGeneric) {
    ::close(fd);
    ::close(wakefd);
    return Err("dial tcp " + peerText + ": " + text, kind);
  };
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (opts.keepAlive > Duration::zero()) {
    int secs = static_cast<int>((opts.keepAlive + std::chrono::seconds(1) - Duration(1)) / std::chrono::seconds(1));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  std::optional<Error> failure;
  {
    // The scope ends (and waits for a running callback) before the wake
    // descriptor can be closed.
    CancelScope scope(cancel, [wakefd] {
      uint64_t v = 1;
      [[maybe_unused]] ssize_t w = ::write(wakefd, &v, sizeof v);
    });
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        failure = Error("connect: " + errnoText(errno));
      } else {
        Wait w = waitFd(fd, POLLOUT, wakefd, deadlineNs);
        if (w == Wait::kTimeout) {
          failure = Error("i/o timeout", ErrorKind::kTimeout);
        } else if (w == Wait::kWoken) {
          failure = Error("operation was canceled", ErrorKind::kCanceled);
        } else {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          if (soerr != 0) failure = Error("connect: " + errnoText(soerr));
        }
      }
    }
  }
  if (failure) return fail(failure->message(), failure->kind());
  if (cancel && cancel->Canceled()) return fail("operation was canceled", ErrorKind::kCanceled);
  // A wake-up that raced with the connect's success must not stay pending.
  uint64_t drain;
  [[maybe_unused]] ssize_t r = ::read(wakefd, &drain, sizeof drain);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  return std::make_unique<TcpConn>(fd, wakefd, sockaddrText(local), peerText);
}

}  // namespace

Status ReadFull(Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    if (!r) {
      if (r.error().kind() == ErrorKind::kEOF && got > 0) return Error("unexpected EOF", ErrorKind::kEOF);
      return r.error();
    }
    got += *r;
  }
  return OkStatus();
}

Status WriteAll(Conn& c, std::string_view data) {
  auto r = c.Write(data.data(), data.size());
  if (!r) return r.error();
  return OkStatus();
}

Result<std::unique_ptr<Conn>> DialTcp(CancelToken* cancel, const std::string& network, const std::string& address,
                                      const TcpOptions& opts) {
  auto family = NetworkFamily(network, "tcp");
  if (!family) return Err("dial " + network + " " + address + ": unknown network " + network);
  auto hp = SplitHostPort(address);
  if (!hp) return Err("dial " + network + " " + address + ": " + hp.error().message());
  auto [host, port] = *hp;
  int64_t deadlineNs = opts.connectTimeout > Duration::zero() ? toNanos(Clock::now() + opts.connectTimeout) : 0;

  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return Err("dial " + network + ": lookup " + host + ": " + why);
  }
  std::optional<Error> first;
  Result<std::unique_ptr<Conn>> out = Err("dial " + network + " " + address + ": no suitable address found");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto c = connectOne(cancel, ai, deadlineNs, opts);
    if (c) {
      out = std::move(c);
      first.reset();
      break;
    }
    if (!first) first = c.error();
    if (c.error().kind() == ErrorKind::kTimeout || c.error().kind() == ErrorKind::kCanceled) break;
  }
  ::freeaddrinfo(res);
  if (first) return Err(*first);
  return out;
}

void SetLinger(Conn& c, int seconds) {
  if (auto* t = dynamic_cast<TcpConn*>(&c)) t->setLinger(seconds);
}

bool IP::operator==(const IP& o) const { return std::memcmp(b, o.b, 16) == 0; }

bool IP::IsV4() const {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, 12) == 0;
}

bool IP::IsLoopback() const {
  if (IsV4()) return b[12] == 127;
  static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kLoop, 16) == 0;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(s);
  IP ip;
  in_addr v4;
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), &v4) != 1) return std::nullopt;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.b) != 1) return std::nullopt;
  return ip;
}

bool IPNet::Contains(const IP& a) const {
  if (ip.IsV4() != a.IsV4()) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.b, a.b, full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.b[full] & mask) == (a.b[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int max = ip->IsV4() && s.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  if (n > max) return std::nullopt;
  IPNet net;
  net.bits = max == 32 ? n + 96 : n;
  net.ip = *ip;
  // Keep only the network part, as the address/prefix form denotes it.
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.bits - i * 8, 0, 8);
    net.ip.b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

}  // namespace rdz::net
