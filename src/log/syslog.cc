/*
 * Sends log lines to the local system log over a Unix socket. Dial connects once up front, so a
 * bad path is reported before the writer is handed out; after that each WriteLine frames its text,
 * sends it and, on failure, reconnects through the same list of paths for one more try. The state
 * these steps share is the descriptor and its kind: fd_ is -1 whenever there is no connection, and
 * stream_ says whether a send may take only part of a message.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rdz::log {
namespace {

const char* const kDefaultPaths[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};

// Opens a socket of `type` connected to `path`; returns the descriptor or
// -errno.
int dialUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves at least one zero byte of addr after the path, which ends the string.
  if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

}  // namespace

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> paths, int priority)
    : tag_(std::move(tag)), paths_(std::move(paths)), priority_(priority) {}

SyslogWriter::~SyslogWriter() { closeConn(); }

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag, std::string socketPath, int priority) {
  std::vector<std::string> paths;
  if (socketPath.empty()) {
    paths.assign(std::begin(kDefaultPaths), std::end(kDefaultPaths));
  } else {
    paths.push_back(std::move(socketPath));
  }
  // make_unique cannot reach the private constructor.
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(tag), std::move(paths), priority));
  if (auto err = w->connect(); !err.ok()) return Err(*err);
  return w;
}

void SyslogWriter::closeConn() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SyslogWriter::connect() {
  // If every path fails, fd_ stays -1, and the next WriteLine comes back here by way of the failed
  // send.
  closeConn();
  Status first;
  for (const auto& path : paths_) {
    int fd = dialUnix(path, SOCK_DGRAM);
    bool stream = false;
    if (fd < 0) {
      int dgramErr = -fd;
      fd = dialUnix(path, SOCK_STREAM);
      stream = true;
      // A datagram attempt on a stream socket only says "wrong type"; the
      // stream attempt's error is the one worth reporting then.
      if (fd < 0 && dgramErr != EPROTOTYPE) fd = -dgramErr;
    }
    if (fd >= 0) {
      fd_ = fd;
      stream_ = stream;
      return OkStatus();
    }
    if (first.ok()) first = Error(Sprintf("connect to system log %s: %s", path, std::strerror(-fd)));
  }
  return first;
}

std::string SyslogWriter::Frame(std::string_view msg, time_t now) const {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  localtime_r(&now, &tm);
  std::string out = Sprintf("<%d>%s %2d %02d:%02d:%02d %s[%d]: ", priority_, kMonths[tm.tm_mon % 12], tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec, tag_, static_cast<int>(getpid()));
  out += msg;
  // The header is already in out, so back() is valid even for an empty message.
  if (out.back() != '\n') out += '\n';
  return out;
}

Status SyslogWriter::send(const std::string& msg) {
  if (fd_ < 0) return Error("system log: not connected", ErrorKind::kClosed);
  size_t off = 0;
  while (off < msg.size()) {
    // Without MSG_NOSIGNAL a stream whose peer has closed would raise SIGPIPE, which ends the
    // process by default.
    ssize_t n = ::send(fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(Sprintf("write to system log: %s", std::strerror(errno)));
    if (!stream_) break;  // a datagram goes whole or not at all
    off += static_cast<size_t>(n);
  }
  return OkStatus();
}

Status SyslogWriter::WriteLine(std::string_view line) {
  // Framed once, so a second try carries the time of the first.
  std::string msg = Frame(line, time(nullptr));
  if (send(msg).ok()) return OkStatus();
  // The daemon may have restarted: reconnect and try once more.
  if (auto err = connect(); !err.ok()) return err;
  return send(msg);
}

Status UseSyslog(const std::string& tag, const std::string& socketPath) {
  auto w = SyslogWriter::Dial(tag, socketPath);
  if (!w) return w.error();
  SetOutput(std::move(*w), false);
  return OkStatus();
}

}  // namespace rdz::log
