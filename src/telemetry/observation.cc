#include "telemetry/observation.h"

#include <array>

namespace rdz::telemetry {

namespace {

constexpr bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Runs on every text line: one table pass without early exits (which the
// compiler can unroll), then a search for "..".
bool ValidMetricName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!isLetter(static_cast<unsigned char>(name[0]))) return false;
  if (name.back() == '.') return false;
  uint8_t ok = 1;
  for (size_t i = 1; i < name.size(); ++i) ok &= kMetricNameChars[static_cast<unsigned char>(name[i])];
  return ok != 0 && name.find("..") == std::string_view::npos;
}

}  // namespace rdz::telemetry
