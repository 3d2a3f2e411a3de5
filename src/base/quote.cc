/*
 * Escapes text for quoted output and for log lines. Both forms run through appendEscaped, which
 * decodes one UTF-8 character at a time and either copies it or writes an escape. What counts as
 * printable beyond ASCII is decided by a sorted table of exceptions, so a code point outside the
 * table is kept.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace rdz::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  // Both ends belong to the range.
  char32_t lo, hi;
};

// Non-ASCII characters that are not printable: C1 controls, spaces other
// than U+0020, line and paragraph separators, format characters, private
// use and noncharacters. Sorted, non-overlapping.
constexpr Range kNonPrint[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The mask ignores the plane and the lowest bit, so U+1FFFE and U+1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  size_t lo = 0, hi = sizeof kNonPrint / sizeof kNonPrint[0];
  // Binary search, which needs the table sorted and free of overlaps. For U+200B it goes left of
  // 0x3000, right of 0x08E2, left of 0x2028 and right of 0x180E, then lands in 0x2000 to 0x200F.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < kNonPrint[mid].lo) {
      hi = mid;
    } else if (r > kNonPrint[mid].hi) {
      lo = mid + 1;
    } else {
      return false;
    }
  }
  return true;
}

void appendHex(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 15]);
}

// Appends s with every character that is not printable escaped; in quoted
// mode `"` and `\` are escaped too.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = DecodeUtf8(s, i, &r);
    // Just one byte is consumed, so decoding resumes at the next: in E2 28 A1 the middle byte
    // still prints as "(".
    if (n == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (quoted && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.data() + i, n);
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            appendHex(out, 'x', r, 2);
          } else if (r < 0x10000) {
            appendHex(out, 'u', r, 4);
          } else {
            appendHex(out, 'U', r, 8);
          }
      }
    }
    i += n;
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

}  // namespace rdz::base
