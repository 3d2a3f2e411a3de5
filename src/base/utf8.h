// UTF-8 decoding: the program's one decoder, for the code that escapes,
// cleans or measures text (quoting, JSON writing, configuration output).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace rdz::base {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], its
// code point in `*cp` (when not null); 0 when the bytes there are not one:
// a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF or a sequence cut short by the end of `s`. `i` must be
// below s.size().
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp = nullptr);

}  // namespace rdz::base
