/*
 * Rewrites a printf format so that signed decimal conversions of unsigned arguments print
 * unsigned. One left-to-right scan parses each directive just far enough to know which argument it
 * takes; only the conversion letter changes, so the text keeps its length.
 */
#include "base/format.h"

#include <cctype>
#include <cstring>

namespace rdz::base::detail {

std::string unsignedConversions(std::string_view format, const bool* unsignedArg, size_t n) {
  std::string out(format);
  size_t next = 0;  // the argument the next conversion takes
  auto readNumber = [&](size_t& i) {
    size_t v = 0;
    while (i < out.size() && std::isdigit(static_cast<unsigned char>(out[i]))) v = v * 10 + size_t(out[i++] - '0');
    return v;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '%') continue;
    ++i;
    if (i < out.size() && out[i] == '%') continue;
    // An explicit position: %N$...
    size_t arg = next;
    // Leading digits are a position only if '$' follows: "%5d" reads 5, finds none and rewinds, so
    // 5 is parsed as the width.
    size_t save = i;
    size_t pos = readNumber(i);
    if (i < out.size() && out[i] == '$' && pos > 0) {
      arg = pos - 1;
      ++i;
    } else {
      i = save;
    }
    while (i < out.size() && std::strchr("-+ #0", out[i]) != nullptr && out[i] != '\0') ++i;
    if (i < out.size() && out[i] == '*') {
      ++arg;  // the width is an argument of its own
      ++i;
    } else {
      readNumber(i);
    }
    if (i < out.size() && out[i] == '.') {
      ++i;
      if (i < out.size() && out[i] == '*') {
        ++arg;
        ++i;
      } else {
        readNumber(i);
      }
    }
    while (i < out.size() && std::strchr("hlLjzt", out[i]) != nullptr && out[i] != '\0') ++i;
    if (i >= out.size()) break;
    if ((out[i] == 'd' || out[i] == 'i') && arg < n && unsignedArg[arg]) out[i] = 'u';
    // For "%*d" at argument 0, the width takes 0, the value 1, and next becomes 2.
    next = arg + 1;
  }
  return out;
}

}  // namespace rdz::base::detail
