#include "telemetry/observation.h"

namespace rdz::telemetry {

namespace {

constexpr bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!isLetter(static_cast<unsigned char>(name[0]))) return false;
  bool prevDot = false;
  for (size_t i = 1; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '.') {
      if (prevDot) return false;
      prevDot = true;
      continue;
    }
    prevDot = false;
    if (!isLetter(c) && !isDigit(c) && c != '_' && c != '-' && c != '?') return false;
  }
  return !prevDot;
}

}  // namespace rdz::telemetry
