// The shared percent-encoder and UTF-8 decoder, on the edges their callers
// (URLs, request signing, quoting, JSON) depend on.
#include <gtest/gtest.h>

#include <string>

#include "base/percent.h"
#include "base/utf8.h"

namespace rdz::base {
namespace {

TEST(PercentEncodeTest, KeepsUnreservedAndChosenBytes) {
  struct Case {
    std::string in, keep;
    bool spaceAsPlus;
    std::string want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "", false, "AZaz09-_.~"},
      {"a b/c?d=e&f", "", false, "a%20b%2Fc%3Fd%3De%26f"},
      {"a b/c", "/", false, "a%20b/c"},
      {"a b+c", "", true, "a+b%2Bc"},
      {"p@ss:w!", "!$&'()*+,;=", false, "p%40ss%3Aw!"},
      {std::string("\x00\x7f\xff\xc3\xa9", 5), "", false, "%00%7F%FF%C3%A9"},
      {"", "/", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep, c.spaceAsPlus), c.want) << c.in;
  }
}

TEST(DecodeUtf8Test, ValidSequencesAndEveryKindOfInvalidOne) {
  struct Case {
    std::string in;
    size_t len;  // 0: invalid
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x80\xa8", 3, U'\u2028'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},                // a stray continuation byte
      {"\xc0\xaf", 0, 0},            // overlong two bytes
      {"\xe0\x80\xaf", 0, 0},        // overlong three bytes
      {"\xf0\x80\x80\xaf", 0, 0},    // overlong four bytes
      {"\xed\xa0\x80", 0, 0},        // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},    // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},    // no such lead byte
      {"\xe2\x80", 0, 0},            // cut short by the end
      {"\xe2\x28\xa1", 0, 0},        // a continuation byte missing
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.in, 0, &cp), c.len) << testing::PrintToString(c.in);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
  // The offset is where decoding starts; the sequence must end within s.
  EXPECT_EQ(DecodeUtf8("ab\xc3\xa9", 2), 2u);
  EXPECT_EQ(DecodeUtf8("ab\xc3", 2), 0u);
}

}  // namespace
}  // namespace rdz::base
