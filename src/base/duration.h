// Durations in the program's one text form.
//
// Text is a possibly signed sequence of decimal numbers, each with an
// optional fraction and a unit: "300ms", "-1.5h", "1h30m", "2h45m10.5s".
// Units are "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h". "0" alone needs
// no unit. Printing uses h, m and s from one second up ("1h0m0s", "30s",
// "1.5s") and one smaller unit below ("250ms", "1µs", "1ns"); zero is "0s".
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::base {

// Parses a duration. Errors:
//   time: invalid duration "TEXT"            (bad syntax or out of range)
//   time: missing unit in duration "TEXT"
//   time: unknown unit "UNIT" in duration "TEXT"
// In these texts, bytes below 0x20 or above 0x7f print as \xHH.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Prints a duration: "1h0m0s", "1.503s", "250ms", "1µs", "-2m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Any std::chrono::duration, converted to nanoseconds (truncating).
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace rdz::base

namespace rdz {
using base::FormatDuration;
using base::ParseDuration;
}  // namespace rdz
