/*
 * Splits a time point into whole seconds and nanoseconds, then puts the trimmed fraction between
 * the local date and zone.
 */
#include "agent/time_text.h"

#include <time.h>

#include <cstdio>

namespace rdz::agent {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so 1 ns before the epoch gives 0 and -1, corrected here to -1
  // s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&tt, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(date);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

}  // namespace rdz::agent
