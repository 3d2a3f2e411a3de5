// The process-wide leveled logger and the Logger interface.
//
// Levels 0..7: DISABLED, FATAL, ERROR, WARN, INFO, VERBOSE, DEBUG, SOURCE
// (7 is stored as 6 and turns on the source position prefix). A family is
// written when the current level is at least its threshold:
//   Debug 6 "DEBUG", Print 4 "INFO", Warn 3 "WARN", Panic 2 "FATAL",
//   Fatal 1 "FATAL".
// A line is "[TAG] msg" below level 4 and "[TAG] pid[N] msg" from 4 up,
// prefixed by the output logger's date/time header.
// Panic-family calls always raise rdz::Panic with the message text;
// Fatal-family calls always end the process with status 1 (no clean-up).
//
// Each family has three forms: plain (Sprint rules), formatted (Sprintf)
// and line (Sprintln). Thread-safety: any thread may log at any time; whole
// lines are serialised. SetLevel and the Use* switches are for start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/panic.h"

namespace rdz::log {

// Where a logging call is. (std::source_location is not available with
// clang 14 and libstdc++ 12; the builtins below are in both compilers.)
struct SourceLoc {
  static constexpr SourceLoc current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLoc{file, line};
  }
  const char* file_name() const { return file; }
  int line() const { return ln; }
  const char* file = "";
  int ln = 0;
};

enum Level : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// The tag of a level ("INFO" for 4); "LEVEL(n)" outside 0..7.
std::string LevelTag(int level);

// Clamps into 0..7; 7 stores 6 and turns the source position prefix on, any
// other value turns it off.
void SetLevel(int level);
int GetLevel();

// A destination for whole lines (each ends with a newline). Used by the
// output logger; the log file writer and the syslog client implement it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status WriteLine(std::string_view line) = 0;
};

// Replaces the destination (initially standard error) and the date/time
// header flag. Not thread-safe against concurrent logging: start-up only.
void SetOutput(std::shared_ptr<Sink> sink, bool dateTime);
// Restores standard error with date and time (tests).
void ResetOutput();

// The families' shared path: writes `text` with `tag` when the level is at
// least `threshold`. `where` is used for the source position prefix.
void Output(int threshold, std::string_view tag, const std::string& text,
            const SourceLoc& where);

// Ends the process with status 1 after writing (when enabled) the line.
[[noreturn]] void FatalText(const std::string& text, const SourceLoc& where);
// Writes (when enabled) and raises rdz::Panic carrying the text.
[[noreturn]] void PanicText(const std::string& text, const SourceLoc& where);

// A format string that remembers where the logging call is.
struct Fmt {
  template <class S>
  Fmt(const S& s, SourceLoc w = SourceLoc::current()) : text(s), where(w) {}
  std::string_view text;
  SourceLoc where;
};

// Plain and line forms cannot take a defaulted source_location after a
// pack, so they record no position; use the f-forms where it matters.
#define RDZ_LOG_FAMILY(Name, threshold, tag)                                  \
  template <class... A>                                                       \
  void Name(const A&... a) {                                                  \
    if (GetLevel() >= (threshold)) Output(threshold, tag, base::Sprint(a...), SourceLoc::current()); \
  }                                                                           \
  template <class... A>                                                       \
  void Name##f(Fmt f, const A&... a) {                                        \
    if (GetLevel() >= (threshold)) Output(threshold, tag, base::Sprintf(f.text, a...), f.where); \
  }                                                                           \
  template <class... A>                                                       \
  void Name##ln(const A&... a) {                                              \
    if (GetLevel() >= (threshold)) Output(threshold, tag, base::Sprintln(a...), SourceLoc::current()); \
  }

RDZ_LOG_FAMILY(Debug, kDebug, "DEBUG")
RDZ_LOG_FAMILY(Print, kInfo, "INFO")
RDZ_LOG_FAMILY(Warn, kWarn, "WARN")
#undef RDZ_LOG_FAMILY

template <class... A>
[[noreturn]] void Panic(const A&... a) {
  PanicText(base::Sprint(a...), SourceLoc::current());
}
template <class... A>
[[noreturn]] void Panicf(Fmt f, const A&... a) {
  PanicText(base::Sprintf(f.text, a...), f.where);
}
template <class... A>
[[noreturn]] void Panicln(const A&... a) {
  PanicText(base::Sprintln(a...), SourceLoc::current());
}
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  FatalText(base::Sprint(a...), SourceLoc::current());
}
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  FatalText(base::Sprintf(f.text, a...), f.where);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  FatalText(base::Sprintln(a...), SourceLoc::current());
}

// The interface that library-style code takes as a parameter. Each slot
// receives the already-formed message text; the templates below form it.
class Logger {
 public:
  enum class Family { kFatal, kPanic, kPrint };
  virtual ~Logger() = default;
  // Fatal: the process logger ends the process; Panic: it raises.
  virtual void Emit(Family family, const std::string& text) = 0;

  template <class... A>
  void Fatal(const A&... a) { Emit(Family::kFatal, base::Sprint(a...)); }
  template <class... A>
  void Fatalf(std::string_view f, const A&... a) { Emit(Family::kFatal, base::Sprintf(f, a...)); }
  template <class... A>
  void Fatalln(const A&... a) { Emit(Family::kFatal, base::Sprintln(a...)); }
  template <class... A>
  void Panic(const A&... a) { Emit(Family::kPanic, base::Sprint(a...)); }
  template <class... A>
  void Panicf(std::string_view f, const A&... a) { Emit(Family::kPanic, base::Sprintf(f, a...)); }
  template <class... A>
  void Panicln(const A&... a) { Emit(Family::kPanic, base::Sprintln(a...)); }
  template <class... A>
  void Print(const A&... a) { Emit(Family::kPrint, base::Sprint(a...)); }
  template <class... A>
  void Printf(std::string_view f, const A&... a) { Emit(Family::kPrint, base::Sprintf(f, a...)); }
  template <class... A>
  void Println(const A&... a) { Emit(Family::kPrint, base::Sprintln(a...)); }
};

// The process-wide logger behind the Logger interface.
class ProcessLogger final : public Logger {
 public:
  void Emit(Family family, const std::string& text) override;
};

// Does nothing at all: no line, no panic, no exit.
class NopLogger final : public Logger {
 public:
  void Emit(Family, const std::string&) override {}
};

// A shared ProcessLogger instance.
Logger& Default();

}  // namespace rdz::log
