// The log file writer: appends to one file, rotates it by size into backups
// named after the UTC minute of the rotation, prunes old backups by count and
// can make the process's standard error and output point at the current file.
//
// Backups are NAME.YYYYMMDD.HHMM for the first rotation of a minute, then
// NAME.YYYYMMDD.HHMM.1, .2, ...; numbering continues from the newest backup
// on disk after a restart. Before every write the path is looked up again, so
// a file moved away or replaced by others is followed by a new file at the
// path, and bytes written through the captured descriptors count toward the
// size limit.
//
// Threading: a writer is not thread-safe; the output logger serialises the
// lines it writes (one writer entered by one thread at a time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"

namespace rdz::log {

// Settings of the log file writer.
struct Options {
  int64_t MaxSize = 0;     // bytes; zero or less disables rotation
  int MaxBackups = 0;      // zero or less keeps every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One existing or planned backup: the UTC minute of its rotation
// (YYYYMMDD.HHMM) and its number within that minute (0 for the first).
struct backupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const backupInfo&) const = default;
};
// Newest first: by ts descending as text, then by index descending.
using backupInfoSlice = std::vector<backupInfo>;

class LogFileWriter {
 public:

  // Opens (creating with mode 0640 if needed) `fileName` for appending.
  // The wall clock of `clock` names the backups (null: the real clock).
  static Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, Options options,
                                                    std::shared_ptr<base::Clock> clock = nullptr);

  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  // Closes the file if still open (the captured descriptors stay as they are).
  ~LogFileWriter();

  // Checks the file (reopen, rotate) and appends all of `b`; returns the
  // count written. A failure to reopen is returned and nothing is written;
  // the next Write tries again.
  Result<size_t> Write(std::string_view b);
  // Closes the file; "invalid argument" when no file is open.
  Status Close();

  // Makes sure the open file is the one at the path and that `pending` more
  // bytes fit under MaxSize, reopening or rotating as needed.
  Status checkFile(int64_t pending);
  // The existing backups, newest first.
  backupInfoSlice backups() const;
  std::string backupName(const std::string& ts, int index) const;
  // Prunes old backups and renames the (closed) log file to the next backup
  // name for `now`.
  void rotate(std::chrono::system_clock::time_point now);

  const std::string& fileName() const { return fileName_; }
  bool isOpen() const { return fd_ >= 0; }

 private:
  LogFileWriter(std::string fileName, Options options, std::shared_ptr<base::Clock> clock);
  void closeFile();

  std::string fileName_;
  int fd_ = -1;
  dev_t dev_ = 0;  // identity of the open file
  ino_t ino_ = 0;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  std::shared_ptr<base::Clock> clock_;
};

// Makes a log file writer for `path` the logger's destination, keeping the
// header flags. On error the destination is unchanged.
Status UseLogfile(const std::string& path, const Options& options = {});

}  // namespace rdz::log
