/*
 * Decodes one UTF-8 sequence by choosing its length from the lead byte, checking the continuation
 * bytes and then rejecting code points that do not belong to that length.
 */
#include "base/utf8.h"

namespace rdz::base {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  char32_t r;
  size_t n;
  if (c < 0x80) {
    r = c;
    n = 1;
  } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // E0 80 80 has the right bit patterns but gives 0, an overlong form; ED A0 80 gives the
    // surrogate U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    n = 4;
  } else {
    return 0;
  }
  if (cp != nullptr) *cp = r;
  return n;
}

}  // namespace rdz::base
