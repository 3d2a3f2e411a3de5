// Text formatting in the program's three message forms.
//
//  - Sprintf(format, args...): printf-style (%s %d %x %f %g ...), via fmt.
//    There is no %v or %q: pass FormatDuration(d) or Quote(s) with %s.
//    %d prints the value of its argument in decimal whatever its type, so
//    an unsigned argument never comes out negative.
//  - Sprint(args...): operands joined; a space goes between two operands
//    only when neither is a string.
//  - Sprintln(args...): operands separated by single spaces, newline added.
//
// Operands are anything fmt can format with "{}". All functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace rdz::base {

namespace detail {

template <class T>
constexpr bool isUnsignedInteger() {
  using D = std::decay_t<T>;
  return std::is_integral_v<D> && std::is_unsigned_v<D> && !std::is_same_v<D, bool> && !std::is_same_v<D, char> &&
         !std::is_same_v<D, unsigned char>;
}

// The format with every %d or %i whose argument is unsigned turned into %u
// (printf's rules would print such a value as a signed one). unsignedArg[i]
// tells whether argument i is unsigned; n is the number of arguments.
std::string unsignedConversions(std::string_view format, const bool* unsignedArg, size_t n);

}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr ((detail::isUnsignedInteger<A>() || ...)) {
    static constexpr bool kUnsigned[] = {detail::isUnsignedInteger<A>()...};
    return fmt::sprintf(detail::unsignedConversions(format, kUnsigned, sizeof...(A)), args...);
  } else {
    return fmt::sprintf(format, args...);
  }
}

namespace detail {
template <class T>
constexpr bool isString() {
  using D = std::decay_t<T>;
  return std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> || std::is_same_v<D, const char*> ||
         std::is_same_v<D, char*>;
}
}  // namespace detail

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prevString = true;  // no space before the first operand
  bool first = true;
  auto one = [&](const auto& a) {
    constexpr bool str = detail::isString<decltype(a)>();
    if (!first && !str && !prevString) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", a);
    prevString = str;
    first = false;
  };
  (one(args), ...);
  return out;
}

template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& a) {
    if (!first) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", a);
    first = false;
  };
  (one(args), ...);
  out += '\n';
  return out;
}

}  // namespace rdz::base

namespace rdz {
using base::Sprint;
using base::Sprintf;
using base::Sprintln;
}  // namespace rdz
