// The check shared by the fuzz targets whose input reaches the log: the
// printable form of any text is one line of printable characters only.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"

namespace rdz::fuzz {

// Aborts unless Printable(s) holds no control byte and is its own printable
// form (every character in it is printable and valid UTF-8).
inline void CheckPrintable(std::string_view s) {
  const std::string p = Printable(s);
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (Printable(p) != p) std::abort();
}

}  // namespace rdz::fuzz
