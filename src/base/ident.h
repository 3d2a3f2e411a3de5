// Random identifiers and stable identifiers of texts.
//
// Rand makes event identifiers; IDFromString gives a text a 64-bit number
// that is the same in every process and on every host (it seeds schedules
// that must not change between restarts). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rdz::base {

// n random bytes from the cryptographic source as 2n lower-case hex digits.
// A failure of the source is ignored (the bytes are then zero).
std::string Rand(size_t n = 16);

// The first eight bytes of the MD5 digest of the text, read big-endian.
uint64_t IDFromString(std::string_view text);

}  // namespace rdz::base

namespace rdz {
using base::IDFromString;
using base::Rand;
}  // namespace rdz
