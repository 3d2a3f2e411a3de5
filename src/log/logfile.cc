#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace rdz::log {
namespace {

std::string errnoText(const char* op, const std::string& path, int err) {
  return Sprintf("%s %s: %s", op, path, std::strerror(err));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the suffix after "NAME." of a backup: YYYYMMDD.HHMM with an optional
// ".N". Anything else, or an index too large to read, is not a backup.
std::optional<backupInfo> parseBackupSuffix(std::string_view s) {
  if (s.size() < 13 || s[8] != '.' || !allDigits(s.substr(0, 8)) || !allDigits(s.substr(9, 4))) return std::nullopt;
  backupInfo b{std::string(s.substr(0, 13)), 0};
  if (s.size() == 13) return b;
  if (s[13] != '.') return std::nullopt;
  auto idx = s.substr(14);
  if (!allDigits(idx)) return std::nullopt;
  auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (ec != std::errc() || end != idx.data() + idx.size()) return std::nullopt;
  return b;
}

std::string utcMinute(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return std::string(buf, n);
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The output logger's destination when logging to a file.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<LogFileWriter> w) : w_(std::move(w)) {}
  Status WriteLine(std::string_view line) override {
    auto r = w_->Write(line);
    if (!r) return r.error();
    return OkStatus();
  }

 private:
  std::unique_ptr<LogFileWriter> w_;
};

}  // namespace

LogFileWriter::LogFileWriter(std::string fileName, Options options, std::shared_ptr<base::Clock> clock)
    : fileName_(std::move(fileName)), opts_(options), clock_(clock ? std::move(clock) : base::RealClock()) {
}

LogFileWriter::~LogFileWriter() { closeFile(); }

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(std::string fileName, Options options,
                                                          std::shared_ptr<base::Clock> clock) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(fileName), options, std::move(clock)));
  if (auto err = w->checkFile(0); !err.ok()) return Err(*err);
  return w;
}

void LogFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status LogFileWriter::checkFile(int64_t pending) {
  if (fd_ >= 0) {
    struct stat st;
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved away, removed or replaced: continue in a new file at the path.
      closeFile();
    } else if (opts_.MaxSize > 0 && st.st_size > 0 && st.st_size + pending > opts_.MaxSize) {
      // An empty file is never rotated: a line larger than MaxSize on its
      // own would otherwise leave an empty backup (and prune a real one).
      closeFile();
      rotate(clock_->Now());
    }
  }
  if (fd_ >= 0) return OkStatus();

  // A link planted at the path would send the log (and the captured output)
  // into whatever file it points at, and a FIFO would block the open or the
  // writes: only a regular file of that name is written. O_NONBLOCK keeps the
  // open itself from waiting on a FIFO; it is cleared once the file is known.
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return Error(errnoText("open", fileName_, errno), errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(errnoText("stat", fileName_, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + fileName_ + ": not a regular file");
  }
  (void)::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Output written straight to these descriptors (other libraries, crash
  // reports) then lands in the current log file. Errors are ignored.
  if (opts_.CaptureStderr) (void)::dup2(fd_, STDERR_FILENO);
  if (opts_.CaptureStdout) (void)::dup2(fd_, STDOUT_FILENO);
  return OkStatus();
}

Result<size_t> LogFileWriter::Write(std::string_view b) {
  if (auto err = checkFile(static_cast<int64_t>(b.size())); !err.ok()) return Err(*err);
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err(errnoText("write", fileName_, n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return off;
}

Status LogFileWriter::Close() {
  if (fd_ < 0) return Error("invalid argument");
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0 && err != EINTR) return Error(errnoText("close", fileName_, err));
  return OkStatus();
}

backupInfoSlice LogFileWriter::backups() const {
  // Lists the directory and compares names literally, so characters in the
  // log file name are never taken as a pattern.
  auto slash = fileName_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : fileName_.substr(0, slash));
  std::string prefix = (slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1)) + ".";

  backupInfoSlice out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = parseBackupSuffix(name.substr(prefix.size()))) out.push_back(std::move(*b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string LogFileWriter::backupName(const std::string& ts, int index) const {
  std::string name = fileName_ + "." + ts;
  if (index >= 1) name += "." + std::to_string(index);
  return name;
}

void LogFileWriter::rotate(std::chrono::system_clock::time_point now) {
  std::optional<backupInfoSlice> listed;
  if (opts_.MaxBackups >= 1) {
    listed = backups();
    // Keep the newest MaxBackups-1; the new backup makes MaxBackups.
    for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < listed->size(); i++) {
      (void)::unlink(backupName((*listed)[i].ts, (*listed)[i].index).c_str());
    }
  }

  std::string ts = utcMinute(now);
  if (!lastBackup_) {
    if (!listed) listed = backups();
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
  }
  if (lastBackup_->ts == ts) {
    lastBackup_->index++;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  std::string name = backupName(lastBackup_->ts, lastBackup_->index);
  if (pathExists(name)) {
    // Never rename over an existing backup (possible after the clock was set
    // back): number the new one after the newest of that minute.
    for (const auto& b : backups()) {
      if (b.ts == lastBackup_->ts) lastBackup_->index = std::max(lastBackup_->index, b.index + 1);
    }
    name = backupName(lastBackup_->ts, lastBackup_->index);
    for (int tries = 0; tries < 1000 && pathExists(name); tries++) {
      name = backupName(lastBackup_->ts, ++lastBackup_->index);
    }
  }
  // On failure the old file stays and is reopened for appending.
  (void)::rename(fileName_.c_str(), name.c_str());
}

Status UseLogfile(const std::string& path, const Options& options) {
  auto w = LogFileWriter::New(path, options);
  if (!w) return w.error();
  SetDestination(std::make_shared<FileSink>(std::move(*w)));
  return OkStatus();
}

}  // namespace rdz::log
