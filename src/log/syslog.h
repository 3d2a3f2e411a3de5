// A small client of the local system log daemon, and the switch that makes
// it the logger's destination.
//
// Messages go to a Unix socket (datagram first, stream as a fallback) in the
// usual local form "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG" with the local time,
// and end with one newline (which also delimits messages on a stream). Unlike
// the C library's client, connecting reports its error.
//
// Threading: a SyslogWriter is not thread-safe; the output logger serialises
// the lines it writes.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/log.h"

namespace rdz::log {

// Priority value of the program's messages: facility 0, severity informational.
inline constexpr int kSyslogPriority = 6;

class SyslogWriter final : public Sink {
 public:
  // Connects to `socketPath`, or when it is empty to the first of
  // "/dev/log", "/var/run/syslog" and "/var/run/log" that accepts a
  // connection. The error names the first path and why it failed.
  static Result<std::unique_ptr<SyslogWriter>> Dial(std::string tag, std::string socketPath = "",
                                                    int priority = kSyslogPriority);

  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;
  ~SyslogWriter() override;

  // Sends one message; after a failed send it reconnects and tries once more.
  Status WriteLine(std::string_view line) override;

  // The message sent for `msg` at time `now`.
  std::string Frame(std::string_view msg, time_t now) const;

  bool IsStream() const { return stream_; }

 private:
  SyslogWriter(std::string tag, std::vector<std::string> paths, int priority);
  Status connect();
  Status send(const std::string& msg);
  void closeConn();

  std::string tag_;
  std::vector<std::string> paths_;
  int priority_;
  int fd_ = -1;
  bool stream_ = false;
};

// Makes the system log the logger's destination and turns the date and time
// header off (the system log stamps its own); the source position flag is
// kept. `socketPath` overrides the standard socket paths. On error the
// destination is unchanged.
Status UseSyslog(const std::string& tag, const std::string& socketPath = "");

}  // namespace rdz::log
