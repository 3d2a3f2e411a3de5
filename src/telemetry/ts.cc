#include "telemetry/ts.h"

#include <openssl/evp.h>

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
  unsigned char in[4] = {static_cast<unsigned char>(d >> 24), static_cast<unsigned char>(d >> 16),
                         static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in, sizeof in, digest, &len, EVP_md5(), nullptr) != 1 || len < 4) {
    throw Panic("RandomlyWithinNext: MD5 digest failed");
  }
  uint32_t h = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
               uint32_t{digest[3]};
  return t + h % n;
}

}  // namespace rdz::telemetry
