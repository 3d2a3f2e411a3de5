// Doubles for checking number writers against each other: edge values and a
// reproducible stream of random ones (raw bit patterns and the values
// metrics typically carry).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace rdz::testkit {

// Zeros, subnormals, the extremes, integers around 2^53, the boundaries of
// the plain and exponent forms (1e-6, 1e21), powers of ten and two, NaN
// and the infinities.
inline std::vector<double> EdgeDoubles() {
  using L = std::numeric_limits<double>;
  std::vector<double> v = {0.0,
                           -0.0,
                           L::denorm_min(),
                           -L::denorm_min(),
                           L::min(),
                           std::nextafter(L::min(), 0.0),
                           L::max(),
                           L::lowest(),
                           L::epsilon(),
                           9007199254740991.0,
                           9007199254740992.0,
                           9007199254740993.0,
                           18014398509481984.0,
                           1e21,
                           std::nextafter(1e21, 0.0),
                           std::nextafter(1e21, 1e22),
                           1e-6,
                           std::nextafter(1e-6, 0.0),
                           std::nextafter(1e-6, 1.0),
                           1e-7,
                           0.1,
                           0.5,
                           1.5,
                           123.456,
                           1.0 / 3.0,
                           2.0 / 3.0,
                           5e-324,
                           1.7976931348623157e308,
                           4.35e-7,
                           L::quiet_NaN(),
                           L::infinity(),
                           -L::infinity()};
  for (int e = -30; e <= 30; ++e) v.push_back(std::pow(10.0, e));
  for (int e = -80; e <= 80; ++e) v.push_back(std::ldexp(1.0, e));
  for (int64_t i = -1000; i <= 1000; ++i) v.push_back(static_cast<double>(i));
  return v;
}

// The i-th double of a reproducible stream: even positions are random bit
// patterns (any class of value), odd ones typical metric values (whole
// numbers, rates as a count over a period, short decimals, tiny and huge
// magnitudes).
class DoubleStream {
 public:
  explicit DoubleStream(uint64_t seed = 0x9e3779b97f4a7c15ull) : s_(seed | 1) {}

  double Next() {
    const uint64_t r = next();
    if ((n_++ & 1) == 0) return std::bit_cast<double>(r);
    const uint64_t k = next();
    switch (r % 6) {
      case 0:
        return static_cast<double>(k % 1'000'000'000);
      case 1:
        return static_cast<double>(k % 10'000'000) / static_cast<double>(1 + (r >> 8) % 120);
      case 2:
        return static_cast<double>(k % 100'000) / 100.0;
      case 3:
        return static_cast<double>(k % 1'000'000) * std::pow(10.0, static_cast<int>((r >> 8) % 40) - 20);
      case 4:
        return -static_cast<double>(k % 1'000'000) / 7.0;
      default:
        return std::ldexp(static_cast<double>(k >> 11), static_cast<int>((r >> 8) % 200) - 150);
    }
  }

 private:
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  uint64_t s_;
  uint64_t n_ = 0;
};

}  // namespace rdz::testkit
