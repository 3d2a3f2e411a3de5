#include "telemetry/observation.h"

#include <array>

namespace rdz::telemetry {

namespace {

// 1 for the characters a name may hold after its first one.
constexpr std::array<uint8_t, 256> kNameChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = 1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = 1;
  for (char c : {'_', '-', '.', '?'}) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

constexpr bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Runs on every text line: one table pass without early exits (which the
// compiler can unroll), then a search for "..".
bool ValidMetricName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!isLetter(static_cast<unsigned char>(name[0]))) return false;
  if (name.back() == '.') return false;
  uint8_t ok = 1;
  for (size_t i = 1; i < name.size(); ++i) ok &= kNameChars[static_cast<unsigned char>(name[i])];
  return ok != 0 && name.find("..") == std::string_view::npos;
}

}  // namespace rdz::telemetry
