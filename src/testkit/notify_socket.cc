/*
 * Stands in for the receiving end of systemd notifications: the constructor binds a datagram
 * socket, the environment tells a sender its path, and each message is then read as one datagram.
 * WaitForLine builds on Receive and HasLine. SetInProcess saves both environment variables before
 * it changes them, and the destructor puts them back.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "testkit/notify_testing.h"

namespace rdz::testkit {
namespace {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

FakeNotifySocket::FakeNotifySocket() : path_(dir_ / "notify") {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating zero that the zeroed addr already holds.
  if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket: " + path_);
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("notify socket: bind " + path_ + ": " + std::strerror(errno));
  }
}

FakeNotifySocket::~FakeNotifySocket() {
  if (setInProcess_) {
    restoreEnv("NOTIFY_SOCKET", savedSocket_);
    restoreEnv("WATCHDOG_USEC", savedWatchdog_);
  }
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> FakeNotifySocket::Env(std::chrono::microseconds watchdog) const {
  std::vector<std::string> env{"NOTIFY_SOCKET=" + path_};
  if (watchdog > std::chrono::microseconds::zero()) env.push_back("WATCHDOG_USEC=" + std::to_string(watchdog.count()));
  return env;
}

void FakeNotifySocket::SetInProcess(std::chrono::microseconds watchdog) {
  // Saved on the first call alone; a second call would otherwise save this socket's own values,
  // and the destructor would restore those.
  if (!setInProcess_) {
    savedSocket_ = getEnv("NOTIFY_SOCKET");
    savedWatchdog_ = getEnv("WATCHDOG_USEC");
    setInProcess_ = true;
  }
  setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  if (watchdog > std::chrono::microseconds::zero()) {
    setenv("WATCHDOG_USEC", std::to_string(watchdog.count()).c_str(), 1);
  } else {
    unsetenv("WATCHDOG_USEC");
  }
}

// A message longer than 4096 bytes is cut to that size, and an empty datagram gives an empty
// string, not none. A negative limit would make poll wait without end.
std::optional<std::string> FakeNotifySocket::Receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::vector<std::string>> FakeNotifySocket::WaitForLine(const std::string& line,
                                                                      std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  std::vector<std::string> seen;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return std::nullopt;
    auto m = Receive(left);
    if (!m) return std::nullopt;
    seen.push_back(*m);
    if (HasLine(*m, line)) return seen;
  }
}

// Compares whole lines: "READY=1\nSTATUS=up" has the line "READY=1" but not "READY". An empty
// message has no lines, so even an empty line is not found in it.
bool HasLine(const std::string& message, const std::string& line) {
  std::string_view rest(message);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (rest.substr(0, end) == line) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace rdz::testkit
