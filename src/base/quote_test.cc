/*
 * Checks both escaped forms against tables of expected text: the quoted one, where `"` and `\`
 * gain a backslash, and the plain one, where they stay as they are.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"/metrics/series?x=1", R"("/metrics/series?x=1")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xff\xfe" "ok\xc3", R"("\xff\xfeok\xc3")"},                     // invalid bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                            // surrogate
      {"héllo wörld €100 日本 😀", "\"héllo wörld €100 日本 😀\""},  // printable kept
      {"\u00a0\u00ad\u200b\u2028\ufeff\u0085", R"("\u00a0\u00ad\u200b\u2028\ufeff\u0085")"},
      {"\U000f0000\U0010fffe\U000e0001", R"("\U000f0000\U0010fffe\U000e0001")"},
      {"\ufffd", "\"\ufffd\""},  // the replacement character itself is printable
  };
  // A failure names the expected text, not the input, because the input may hold control or
  // invalid bytes that would garble the output.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Printable, EscapesOnlyWhatIsNotPrintable) {
  struct Case {
    // The input with a NUL gives its length, 18 bytes, by hand; without it the string would end
    // after "nul" and the escapes behind it would go unchecked. Editing that text means counting
    // again.
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"field isn't a legal metric name: a\"b\\c", "field isn't a legal metric name: a\"b\\c"},
      {"héllo 日本 😀", "héllo 日本 😀"},
      {"two\nlines\r\n", R"(two\nlines\r\n)"},
      {std::string("nul\x00 esc\x1b[31m del\x7f", 18), R"(nul\x00 esc\x1b[31m del\x7f)"},
      {"bad \xff\xc3 utf-8 \xed\xa0\x80", R"(bad \xff\xc3 utf-8 \xed\xa0\x80)"},
      {"sep\u2028nel\u0085", R"(sep\u2028nel\u0085)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace rdz::base
