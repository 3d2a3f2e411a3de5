// Readiness, status and liveness reports to the service manager.
//
// Under systemd with Type=notify the daemon is started with NOTIFY_SOCKET
// naming a datagram socket; what it writes there tells systemd that start-up
// is over ("READY=1"), that it is stopping ("STOPPING=1"), a one-line status
// that `systemctl status` shows ("STATUS=..."), and, when the unit has a
// watchdog (WATCHDOG_USEC, for this process when WATCHDOG_PID is set), that
// it is still alive ("WATCHDOG=1"). A unit whose pings stop for longer than
// the watchdog time is killed and, with Restart=on-failure, started again.
//
// The pings must come from work that stops when the daemon is stuck: the
// daemon sends them from the accumulate task's one-second tick, so a task
// wedged in its loop or blocked on a full outbound queue stops them. Nothing
// here runs a timer of its own.
//
// Without NOTIFY_SOCKET every call does nothing. Messages go out through
// libsystemd's sd_notify, which reads the environment at each call.
//
// Threading: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace rdz::notify {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the process
  // environment now. Failures to send are logged through `logger` (at WARN,
  // once per kind); null logs nothing.
  explicit Notifier(log::Logger* logger = nullptr);

  // Whether a service manager listens (NOTIFY_SOCKET was set).
  bool Enabled() const { return enabled_; }
  // The watchdog time the unit set for this process; zero without one.
  std::chrono::microseconds WatchdogTimeout() const { return watchdog_; }

  // Start-up is over: the listeners are bound and the tasks run. `status`
  // becomes the status line.
  void Ready(std::string_view status);
  // The exit sequence has begun.
  void Stopping();
  // The daemon's work goes on: a watchdog ping when the unit has a watchdog,
  // and the status line when it differs from the last one sent. Nothing
  // before Ready (start-up is not over) or after Stopping.
  void Alive(std::string_view status);

 private:
  void send(const std::string& message);

  log::Logger* const logger_;
  const bool enabled_;
  const std::chrono::microseconds watchdog_;
  std::mutex mu_;
  std::string status_;   // the last status line sent
  bool ready_ = false;   // between Ready and Stopping
  bool failed_ = false;  // a send failed (logged once)
};

// The status line: how many series the accumulator holds and when the API
// last took a post (a Unix second; 0: not yet), in UTC, for example
// "1234 series, last post 2026-12-16 04:30:05 UTC".
std::string StatusLine(size_t series, uint32_t lastPost);

}  // namespace rdz::notify
