// The tools' one command-line reader; every tool in tools/ reads its
// arguments with it instead of a loop of its own.
//
// A tool walks its arguments with Next and dispatches on Flag (or Is); a
// flag's value is the next argument, or what follows "=" in "--name=value".
// Usage errors go to the tool's own `fail`, which prints and ends the
// process; the texts are "NAME needs a value", "NAME: not a number: V" and
// "NAME: not a duration: V".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rdz::tools {

// Milliseconds from "250", "250ms", "2s", "1m" or "500us"; nothing for
// anything else or a value outside 0..1 h.
inline std::optional<int64_t> parseDelayMs(const std::string& s) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    return std::nullopt;
  }
  std::string unit = s.substr(used);
  double ms;
  if (unit.empty() || unit == "ms") {
    ms = v;
  } else if (unit == "s") {
    ms = v * 1000;
  } else if (unit == "m") {
    ms = v * 60000;
  } else if (unit == "us") {
    ms = v / 1000;
  } else {
    return std::nullopt;
  }
  if (!(ms >= 0) || ms > 3.6e6) return std::nullopt;
  return static_cast<int64_t>(ms);
}

class Args {
 public:
  // `fail` reports a usage error; it must end the process.
  Args(int argc, char** argv, std::function<void(const std::string&)> fail)
      : argc_(argc), argv_(argv), fail_(std::move(fail)) {}

  // Moves to the next argument; false when there is none left.
  bool Next() {
    if (i_ + 1 >= argc_) return false;
    std::string a = argv_[++i_];
    const size_t eq = a.find('=');
    inline_.reset();
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_ = a.substr(eq + 1);
      a.resize(eq);
    }
    flag_ = std::move(a);
    return true;
  }
  // The current argument (its name only, for "--name=value").
  const std::string& Flag() const { return flag_; }
  bool Is(std::string_view name) const { return flag_ == name; }

  // The current flag's value.
  std::string Value() {
    if (inline_) return *inline_;
    if (i_ + 1 >= argc_) Fail(flag_ + " needs a value");
    return argv_[++i_];
  }
  // The value as a whole decimal number.
  uint64_t Number() { return NumberOf(Value()); }
  // `v`, the current flag's value or the argument itself, as a whole
  // decimal number.
  uint64_t NumberOf(const std::string& v) {
    try {
      std::size_t used = 0;
      const uint64_t n = std::stoull(v, &used);
      if (used == v.size() && v[0] != '-') return n;
    } catch (...) {
    }
    Fail(flag_ + ": not a number: " + v);
  }
  // The value as a delay in milliseconds (see parseDelayMs).
  int64_t DelayMs() {
    const std::string v = Value();
    auto ms = parseDelayMs(v);
    if (!ms) Fail(flag_ + ": not a duration: " + v);
    return *ms;
  }

  [[noreturn]] void Fail(const std::string& message) {
    fail_(message);
    std::abort();  // `fail` must not return
  }

 private:
  int argc_;
  char** argv_;
  std::function<void(const std::string&)> fail_;
  int i_ = 0;
  std::string flag_;
  std::optional<std::string> inline_;
};

}  // namespace rdz::tools
