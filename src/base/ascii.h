// ASCII text helpers for protocol text: header names, URL schemes, host
// names, methods. Only the ASCII letters change case; every other byte
// passes unchanged, so UTF-8 text is never split or altered.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rdz::base {

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// The text with its ASCII letters in lower case.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// The text without leading and trailing ASCII white space (space, \t, \n,
// \v, \f, \r).
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

}  // namespace rdz::base

namespace rdz {
using base::EqualFold;
using base::ToLower;
using base::TrimSpace;
}  // namespace rdz
