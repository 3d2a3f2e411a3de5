// Logging: the Logger interface, the process default logger and its
// shorthand free functions.
//
// Which to use: code that is handed a logger (a constructor argument, a
// field of its options) logs through that Logger; everything else uses the
// free functions below (log::Printf, log::Warnln, ...), which are shorthand
// for the process default logger, Default(). Start-up hands Default() (or
// SharedDefault()) to whatever takes a Logger; tests hand a recording one.
//
// Levels 0..7: DISABLED, FATAL, ERROR, WARN, INFO, VERBOSE, DEBUG, SOURCE
// (7 is stored as 6 and turns on the source position prefix). A family is
// written when the current level is at least its threshold:
//   Debug 6 "DEBUG", Print 4 "INFO", Warn 3 "WARN", Panic 2 "FATAL",
//   Fatal 1 "FATAL".
// A line is "[TAG] msg" below level 4 and "[TAG] pid[N] msg" from 4 up,
// prefixed by the output logger's headers: the local date and time
// "YYYY/MM/DD HH:MM:SS " when that flag is on, then "file.cc:LINE: " (short
// file name and line of the logging call) when the source flag is on.
// Panic-family calls always raise rdz::Panic with the message text;
// Fatal-family calls always end the process with status 1 (no clean-up).
//
// The level, the source flag and the destination are process-wide on
// purpose: they belong to the process's one output (standard error, the log
// file or syslog), are set once at start-up, and are read by every logging
// call on any thread, including from the exit path after objects that could
// have held them are gone.
//
// Each family has three forms: plain (Sprint rules), formatted (Sprintf)
// and line (Sprintln). Thread-safety: any thread may log at any time; whole
// lines are serialised by the output logger's lock, so a Sink is entered by
// one thread at a time. SetLevel and the destination switches (SetOutput,
// UseLogfile in logfile.h, UseSyslog in syslog.h) are meant for start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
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
// Whether lines carry the source position prefix.
bool SourcePosition();

// A destination for whole lines (each ends with a newline). Used by the
// output logger; the log file writer and the syslog client implement it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status WriteLine(std::string_view line) = 0;
};

// Replaces the destination (initially standard error) and the date/time
// header flag. Start-up and tests only.
void SetOutput(std::shared_ptr<Sink> sink, bool dateTime);
// Replaces the destination and keeps the date/time header flag.
void SetDestination(std::shared_ptr<Sink> sink);
// Restores standard error with date and time (tests).
void ResetOutput();

// The families' shared path: writes `text` with `tag` when the level is at
// least `threshold`. `where` is used for the source position prefix.
void Output(int threshold, std::string_view tag, const std::string& text, const SourceLoc& where);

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

// The first operand of a plain or line form call. Taking it through this
// non-template parameter type lets a defaulted SourceLoc record the caller's
// position even though the other operands are a pack. It refers to the
// operand, which lives until the end of the call's full expression, and
// formats it only when the line is written.
class FirstArg {
 public:
  template <class T>
  FirstArg(const T& v, SourceLoc w = SourceLoc::current())
      : p_(&v), append_(&appendAs<T>), isString_(base::detail::isString<T>()), where(w) {}

  void AppendTo(std::string& out) const { append_(out, p_); }
  bool IsString() const { return isString_; }

 private:
  template <class T>
  static void appendAs(std::string& out, const void* p) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
  }

  const void* p_;
  void (*append_)(std::string&, const void*);
  bool isString_;

 public:
  SourceLoc where;
};

namespace detail {

// Plain form: a space goes between two operands only when neither is a string.
template <class... A>
std::string plainText(const FirstArg& first, const A&... rest) {
  std::string out;
  first.AppendTo(out);
  bool prevString = first.IsString();
  auto one = [&](const auto& a) {
    constexpr bool str = base::detail::isString<decltype(a)>();
    if (!str && !prevString) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", a);
    prevString = str;
  };
  (one(rest), ...);
  (void)one;  // unused when `rest` is empty
  return out;
}

// Line form: operands separated by single spaces and a newline appended.
template <class... A>
std::string lineText(const FirstArg& first, const A&... rest) {
  std::string out;
  first.AppendTo(out);
  ((out += ' ', fmt::format_to(std::back_inserter(out), "{}", rest)), ...);
  out += '\n';
  return out;
}

}  // namespace detail

// The interface that code handed a logger logs through. Each slot receives
// the already-formed message text; the templates below form it, and only
// when the logger says the family is enabled (Fatal and Panic are always
// formed: the exit or the panic needs the text).
class Logger {
 public:
  enum class Family { kFatal, kPanic, kPrint, kWarn, kDebug };
  virtual ~Logger() = default;
  // Fatal: the process logger ends the process; Panic: it raises.
  virtual void Emit(Family family, const std::string& text) = 0;
  // As Emit, with the position of the logging call (used by loggers that
  // print it). The default drops the position.
  virtual void EmitAt(Family family, const std::string& text, const SourceLoc& where) {
    (void)where;
    Emit(family, text);
  }
  // Whether a Print, Warn or Debug line would go anywhere; when not, its
  // text is not formed. The default takes every line.
  virtual bool Enabled(Family family) const {
    (void)family;
    return true;
  }

#define RDZ_LOGGER_FAMILY(Name, family)                                               \
  template <class... A>                                                               \
  void Name(FirstArg first, const A&... a) {                                          \
    if (Enabled(family)) EmitAt(family, detail::plainText(first, a...), first.where); \
  }                                                                                   \
  template <class... A>                                                               \
  void Name##f(Fmt f, const A&... a) {                                                \
    if (Enabled(family)) EmitAt(family, base::Sprintf(f.text, a...), f.where);        \
  }                                                                                   \
  template <class... A>                                                               \
  void Name##ln(FirstArg first, const A&... a) {                                      \
    if (Enabled(family)) EmitAt(family, detail::lineText(first, a...), first.where);  \
  }
  RDZ_LOGGER_FAMILY(Debug, Family::kDebug)
  RDZ_LOGGER_FAMILY(Print, Family::kPrint)
  RDZ_LOGGER_FAMILY(Warn, Family::kWarn)
#undef RDZ_LOGGER_FAMILY

  template <class... A>
  void Fatal(FirstArg first, const A&... a) { EmitAt(Family::kFatal, detail::plainText(first, a...), first.where); }
  template <class... A>
  void Fatalf(Fmt f, const A&... a) { EmitAt(Family::kFatal, base::Sprintf(f.text, a...), f.where); }
  template <class... A>
  void Fatalln(FirstArg first, const A&... a) { EmitAt(Family::kFatal, detail::lineText(first, a...), first.where); }
  template <class... A>
  void Panic(FirstArg first, const A&... a) { EmitAt(Family::kPanic, detail::plainText(first, a...), first.where); }
  template <class... A>
  void Panicf(Fmt f, const A&... a) { EmitAt(Family::kPanic, base::Sprintf(f.text, a...), f.where); }
  template <class... A>
  void Panicln(FirstArg first, const A&... a) {
    EmitAt(Family::kPanic, detail::lineText(first, a...), first.where);
  }
};

// The process's output behind the Logger interface: each family is written
// with its tag when the process level is at least its threshold (see the
// top of this file); Fatal ends the process and Panic raises.
class ProcessLogger final : public Logger {
 public:
  void Emit(Family family, const std::string& text) override;
  void EmitAt(Family family, const std::string& text, const SourceLoc& where) override;
  bool Enabled(Family family) const override { return GetLevel() >= Threshold(family); }

  // The level from which a family is written.
  static constexpr int Threshold(Family family) {
    switch (family) {
      case Family::kFatal:
        return kFatal;
      case Family::kPanic:
        return kError;
      case Family::kPrint:
        return kInfo;
      case Family::kWarn:
        return kWarn;
      case Family::kDebug:
        return kDebug;
    }
    return kDebug;
  }
};

// Does nothing at all: no line, no panic, no exit.
class NopLogger final : public Logger {
 public:
  void Emit(Family, const std::string&) override {}
  void EmitAt(Family, const std::string&, const SourceLoc&) override {}
  bool Enabled(Family) const override { return false; }
};

// The process default logger, writing to the process's output. Never
// destroyed: logging may run during exit.
ProcessLogger& Default();
// The same logger for holders that keep a shared pointer.
std::shared_ptr<Logger> SharedDefault();

// The free functions: shorthand for Default().Print(...) and so on, for
// code that is not handed a logger.
#define RDZ_LOG_FAMILY(Name, family)                                                                      \
  inline void Name(SourceLoc w = SourceLoc::current()) {                                                  \
    if (Default().Enabled(family)) Default().EmitAt(family, std::string(), w);                            \
  }                                                                                                       \
  template <class... A>                                                                                   \
  void Name(FirstArg first, const A&... a) {                                                              \
    if (Default().Enabled(family)) Default().EmitAt(family, detail::plainText(first, a...), first.where); \
  }                                                                                                       \
  template <class... A>                                                                                   \
  void Name##f(Fmt f, const A&... a) {                                                                    \
    if (Default().Enabled(family)) Default().EmitAt(family, base::Sprintf(f.text, a...), f.where);        \
  }                                                                                                       \
  inline void Name##ln(SourceLoc w = SourceLoc::current()) {                                              \
    if (Default().Enabled(family)) Default().EmitAt(family, std::string("\n"), w);                        \
  }                                                                                                       \
  template <class... A>                                                                                   \
  void Name##ln(FirstArg first, const A&... a) {                                                          \
    if (Default().Enabled(family)) Default().EmitAt(family, detail::lineText(first, a...), first.where);  \
  }

RDZ_LOG_FAMILY(Debug, Logger::Family::kDebug)
RDZ_LOG_FAMILY(Print, Logger::Family::kPrint)
RDZ_LOG_FAMILY(Warn, Logger::Family::kWarn)
#undef RDZ_LOG_FAMILY

// The ending families form their text whatever the level: the panic carries
// it, and a fatal exit happens even when nothing is written. They take the
// process default's own path (FatalText, PanicText), which the compiler
// knows does not return.
#define RDZ_LOG_ENDING_FAMILY(Name, textFn)                                                               \
  [[noreturn]] inline void Name(SourceLoc w = SourceLoc::current()) { textFn(std::string(), w); }         \
  template <class... A>                                                                                   \
  [[noreturn]] void Name(FirstArg first, const A&... a) {                                                 \
    textFn(detail::plainText(first, a...), first.where);                                                  \
  }                                                                                                       \
  template <class... A>                                                                                   \
  [[noreturn]] void Name##f(Fmt f, const A&... a) {                                                       \
    textFn(base::Sprintf(f.text, a...), f.where);                                                         \
  }                                                                                                       \
  [[noreturn]] inline void Name##ln(SourceLoc w = SourceLoc::current()) { textFn(std::string("\n"), w); } \
  template <class... A>                                                                                   \
  [[noreturn]] void Name##ln(FirstArg first, const A&... a) {                                             \
    textFn(detail::lineText(first, a...), first.where);                                                   \
  }

RDZ_LOG_ENDING_FAMILY(Panic, PanicText)
RDZ_LOG_ENDING_FAMILY(Fatal, FatalText)
#undef RDZ_LOG_ENDING_FAMILY

}  // namespace rdz::log
