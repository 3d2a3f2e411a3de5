// Percent-encoding: the program's one encoder of bytes as "%XX", used for
// URL paths, query keys and values, user information and request signing.
// Callers choose which characters beyond the unreserved ones stay as they
// are; the hex digits are always upper case.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rdz::base {

// Appends "%XX" for the byte `c`.
void AppendPercentByte(std::string& out, unsigned char c);

// `s` with every byte escaped as "%XX" except the ASCII letters and digits,
// "-", "_", ".", "~" and the bytes in `keep`. With `spaceAsPlus` a space
// becomes "+" (the form encoding of query keys and values).
std::string PercentEncode(std::string_view s, std::string_view keep = "", bool spaceAsPlus = false);

}  // namespace rdz::base
