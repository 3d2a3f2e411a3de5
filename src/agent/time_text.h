// The program's standard text form of a point in time:
// "YYYY-MM-DD HH:MM:SS[.fraction] +hhmm ZONE" in the local time zone, the
// fraction only when it is not zero and without trailing zeros
// (2025-12-15 12:00:11.1 +0000 UTC). Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace rdz::agent {

std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace rdz::agent
