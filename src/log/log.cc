/*
 * Turns a message into one tagged line and hands it to the process's single sink, which is
 * standard error until a setter replaces it. Logging calls end in Output, which filters on an
 * atomic level without locking, builds the tagged body, then takes the output mutex to add the
 * headers and call the sink. Fatal and panic calls pass through Output first, then exit or throw
 * whether or not a line was written.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace rdz::log {
namespace {

std::atomic<int> gLevel{kInfo};
std::atomic<bool> gSourcePos{false};
// Keeps the two stores of one SetLevel call together against another setter; readers load the
// atomics without it.
std::mutex gLevelMu;

class StderrSink final : public Sink {
 public:
  Status WriteLine(std::string_view line) override {
    size_t off = 0;
    while (off < line.size()) {
      // write may accept only part of the line, so the loop resumes at the first unwritten byte.
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) return Error("write to standard error failed");
      off += static_cast<size_t>(n);
    }
    return OkStatus();
  }
};

// The mutex is held while the sink writes, so a Sink must not log through Output from WriteLine.
struct OutputState {
  std::mutex mu;  // serialises whole lines
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  bool dateTime = true;
};

OutputState& output() {
  static OutputState* s = new OutputState;  // never destroyed: logging may run during exit
  return *s;
}

std::string shortFile(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::string LevelTag(int level) {
  static const char* const kTags[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return Sprintf("LEVEL(%d)", level);
  return kTags[level];
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> l(gLevelMu);
  // SetLevel(9) is clamped to 7 and so stores 6 with the source flag on.
  if (level == kSource) {
    gLevel.store(kDebug);
    gSourcePos.store(true);
  } else {
    gLevel.store(level);
    gSourcePos.store(false);
  }
}

int GetLevel() { return gLevel.load(std::memory_order_relaxed); }

bool SourcePosition() { return gSourcePos.load(std::memory_order_relaxed); }

// The sink must not be null, because Output calls it unchecked.
void SetOutput(std::shared_ptr<Sink> sink, bool dateTime) {
  auto& o = output();
  std::lock_guard<std::mutex> l(o.mu);
  o.sink = std::move(sink);
  o.dateTime = dateTime;
}

void SetDestination(std::shared_ptr<Sink> sink) {
  auto& o = output();
  std::lock_guard<std::mutex> l(o.mu);
  o.sink = std::move(sink);
}

void ResetOutput() { SetOutput(std::make_shared<StderrSink>(), true); }

void Output(int threshold, std::string_view tag, const std::string& text, const SourceLoc& where) {
  // Read once, so the threshold test and the pid prefix agree even if the level changes meanwhile.
  int level = GetLevel();
  if (level < threshold) return;
  std::string body;
  body.reserve(text.size() + 32);
  body += '[';
  body += tag;
  body += "] ";
  if (level >= kInfo) {
    body += "pid[";
    body += std::to_string(getpid());
    body += "] ";
  }
  body += text;
  // The tag is already in body, so back() is valid even for empty text.
  if (body.back() != '\n') body += '\n';

  auto& o = output();
  std::lock_guard<std::mutex> l(o.mu);
  std::string line;
  line.reserve(body.size() + 64);
  if (o.dateTime) {
    char buf[32];
    // Taken under the lock, so timestamps are read in the order the lines are written.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    line.append(buf, strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm));
  }
  if (gSourcePos.load(std::memory_order_relaxed)) {
    line += shortFile(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line += body;
  // A failed write drops the line; the next line tries again.
  (void)o.sink->WriteLine(line);
}

void FatalText(const std::string& text, const SourceLoc& where) {
  Output(kFatal, "FATAL", text, where);
  _exit(1);
}

void PanicText(const std::string& text, const SourceLoc& where) {
  // The threshold is kError although the tag says FATAL: at level 1 nothing is written, yet the
  // throw still happens.
  Output(kError, "FATAL", text, where);
  throw rdz::Panic(text);
}

void ProcessLogger::Emit(Family family, const std::string& text) { EmitAt(family, text, SourceLoc::current()); }

void ProcessLogger::EmitAt(Family family, const std::string& text, const SourceLoc& here) {
  switch (family) {
    // No break is needed here or in the next case, as both calls never return.
    case Family::kFatal:
      FatalText(text, here);
    case Family::kPanic:
      PanicText(text, here);
    case Family::kPrint:
      Output(kInfo, "INFO", text, here);
      return;
    case Family::kWarn:
      Output(kWarn, "WARN", text, here);
      return;
    case Family::kDebug:
      Output(kDebug, "DEBUG", text, here);
      return;
  }
}

namespace {

// Never destroyed: logging may run during exit.
const std::shared_ptr<ProcessLogger>& processLogger() {
  static auto* l = new std::shared_ptr<ProcessLogger>(std::make_shared<ProcessLogger>());
  return *l;
}

}  // namespace

ProcessLogger& Default() { return *processLogger(); }

std::shared_ptr<Logger> SharedDefault() { return processLogger(); }

}  // namespace rdz::log
