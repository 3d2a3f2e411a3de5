/*
 * Converts between system-clock time and Ts seconds, and picks a repeatable second within a
 * period. The pick hashes its start second with MD5, so equal arguments give equal results without
 * generator state.
 */
#include "telemetry/ts.h"

#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/panic.h"

namespace rdz::telemetry {

Ts FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

Ts Now() { return FromTimePoint(std::chrono::system_clock::now()); }

std::chrono::sys_seconds Time(Ts t) { return std::chrono::sys_seconds(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t n, std::span<const uint32_t> seeds) {
  if (n == 0) throw Panic("RandomlyWithinNext: period must be greater than 0");
  Ts d = t;
  if (!seeds.empty()) d = t + seeds[0];
  // High byte first on every host, so the digest does not depend on endianness.
  const char in[4] = {static_cast<char>(d >> 24), static_cast<char>(d >> 16), static_cast<char>(d >> 8),
                      static_cast<char>(d)};
  const std::string digest = base::Md5(std::string_view(in, sizeof in));
  uint32_t h = 0;
  for (int i = 0; i < 4; ++i) h = (h << 8) | static_cast<unsigned char>(digest[static_cast<size_t>(i)]);
  // The remainder is 0 to n - 1: h = 125 with n = 60 gives t + 5.
  return t + h % n;
}

}  // namespace rdz::telemetry
