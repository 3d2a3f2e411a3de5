#include "telemetry/observation.h"

#include <array>

namespace rdz::telemetry {

namespace hash_detail {
// Set before main from where the loader put this variable; no table of
// series is filled before main.
const uint64_t kSeed = mix(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&kSeed)), kK2);
}  // namespace hash_detail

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
