// Test kit: a stand-in for the service manager's notification socket.
//
// FakeNotifySocket binds a Unix datagram socket in a private directory, as
// systemd does for a Type=notify unit, and collects the messages sent to it
// ("READY=1\nSTATUS=...", "WATCHDOG=1", ...). Env() gives the variables a
// daemon under test is started with; SetInProcess() points this process's
// own NOTIFY_SOCKET (and WATCHDOG_USEC) at it for in-process tests, and the
// destructor restores them.
//
// Waits are bounded by real time: a bound for a failing test, never a pause
// that a passing test runs into.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/temp_dir_testing.h"

namespace rdz::testkit {

class FakeNotifySocket {
 public:
  FakeNotifySocket();
  ~FakeNotifySocket();
  FakeNotifySocket(const FakeNotifySocket&) = delete;
  FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // NOTIFY_SOCKET for this socket, and WATCHDOG_USEC when `watchdog` is
  // above zero, as NAME=VALUE entries.
  std::vector<std::string> Env(std::chrono::microseconds watchdog = std::chrono::microseconds::zero()) const;
  // Sets NOTIFY_SOCKET (and WATCHDOG_USEC, or unsets it) in this process
  // until destruction. Call before other threads read the environment.
  void SetInProcess(std::chrono::microseconds watchdog = std::chrono::microseconds::zero());

  // The next message, waiting up to `limit`; none when nothing came.
  std::optional<std::string> Receive(std::chrono::milliseconds limit);
  // Receives until a message has a line equal to `line` (up to `limit` in
  // all); returns the messages received, that one last, or none when it did
  // not come.
  std::optional<std::vector<std::string>> WaitForLine(const std::string& line, std::chrono::milliseconds limit);

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool setInProcess_ = false;
  std::optional<std::string> savedSocket_, savedWatchdog_;
};

// Whether `message` has a line equal to `line`.
bool HasLine(const std::string& message, const std::string& line);

}  // namespace rdz::testkit
