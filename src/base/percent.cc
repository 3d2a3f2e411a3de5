/*
 * Percent-encodes byte by byte, so an escaped multi-byte UTF-8 character becomes one "%XX" group
 * for each of its bytes.
 */
#include "base/percent.h"

namespace rdz::base {

void AppendPercentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High four bits first: '/' is 0x2F and gives "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    // Tested before the space rule, so a space listed in keep stays a space even with spaceAsPlus.
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      AppendPercentByte(out, c);
    }
  }
  return out;
}

}  // namespace rdz::base
