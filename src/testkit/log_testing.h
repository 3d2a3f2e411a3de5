// Log capture for tests: the process logger's output taken into memory for
// the lifetime of a LogCapture, and a Logger that records what it is given.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "log/log.h"

namespace rdz::testkit {

// The date and time that start a log line (when dates are on), as a regex.
inline const std::string kDate = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
// This process's id, as log lines print it.
std::string Pid();

// A log destination that keeps what it is given, line ends included.
class CaptureSink final : public log::Sink {
 public:
  Status WriteLine(std::string_view line) override;
  std::string All() const;
  // All() and forget it.
  std::string Take();
  // Waits until a line contains `text`; false after `limit` of real time
  // (a bound for a failing test, not a pause).
  bool WaitFor(std::string_view text, base::Duration limit = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Takes the process logger's output (lines without the date) and sets its
// level (debug by default) until destroyed; then restores both.
class LogCapture {
 public:
  explicit LogCapture(int level = log::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without their line ends.
  std::vector<std::string> Lines() const;
  // The lines as "TAG message": the level tag, then the text after the tag
  // and the process id.
  std::vector<std::string> Messages() const;
  // Everything written so far, line ends included.
  std::string All() const;
  // All() and forget it.
  std::string Take();
  // The number of lines that contain `text`.
  int Count(std::string_view text) const;
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Waits until a line contains `text`; false after `limit` of real time.
  bool WaitFor(std::string_view text, base::Duration limit = std::chrono::seconds(10)) {
    return sink_->WaitFor(text, limit);
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
  int level_;
};

// A Logger that records every text it is given (without the trailing line
// end of the line forms). Fatal and Panic are recorded like the rest.
class RecordingLogger final : public log::Logger {
 public:
  void Emit(Family family, const std::string& text) override;
  std::vector<std::string> Lines() const;
  // Whether a line equals `line`.
  bool Has(std::string_view line) const;
  // The number of lines that contain `part`.
  int Count(std::string_view part) const;
  // Waits until a line contains `part`; false after `limit` of real time.
  bool WaitFor(std::string_view part, base::Duration limit = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace rdz::testkit
