// Timestamps: Ts, whole seconds since 1970-01-01 UTC in 32 bits.
//
// Ts is a plain uint32_t so that every operation on it is unsigned 32-bit
// arithmetic that wraps modulo 2^32 and every comparison is unsigned. Keep
// arithmetic in Ts (or uint32_t): mixing in a wider signed type would widen
// the expression and stop it from wrapping. 0 means "never" or "not set".
//
// All functions are pure except Now, and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace rdz::telemetry {

using Ts = uint32_t;

// The current wall-clock second, truncated to its low 32 bits.
Ts Now();

// The second of a wall-clock instant, rounded down and truncated to 32 bits.
Ts FromTimePoint(std::chrono::system_clock::time_point tp);

// The calendar time (UTC, no sub-second part) of a timestamp. The 32-bit
// value is read as seconds since 1970, so it never denotes a time before it.
std::chrono::sys_seconds Time(Ts t);

// t rounded down to a multiple of period (t - t mod period). period > 0.
inline Ts FloorTo(Ts t, uint32_t period) { return t - t % period; }

// A second in [t, t+n) (wrapping) that is fixed for t, n and the seed and
// looks random across seeds: the first four bytes of MD5(big-endian t+seed),
// modulo n. Only the first seed counts; without one the seed is 0.
// n == 0 is a programming error and raises rdz::Panic.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::span<const uint32_t> seeds = {});
inline Ts RandomlyWithinNext(Ts t, uint32_t n, uint32_t seed) {
  return RandomlyWithinNext(t, n, std::span<const uint32_t>(&seed, 1));
}

}  // namespace rdz::telemetry
