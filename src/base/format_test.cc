/*
 * Checks that decimal conversions print the true value of an integer, from the limits of the
 * signed and unsigned types to widths, positions and mixed directives. The rows are formatted
 * while the table is built, and one loop then compares them, so a wrong row does not hide the
 * later ones.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace rdz::base {
namespace {

// T is deduced, so Sprintf sees the argument's exact type, on which its signed or unsigned choice
// rests; a fixed parameter type would convert the value first.
template <class T>
std::string dec(T v) {
  return Sprintf("%d", v);
}

TEST(Sprintf, DecimalPrintsTheValueOfEveryIntegerType) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {dec(std::numeric_limits<int8_t>::min()), "-128"},
      {dec(std::numeric_limits<int16_t>::min()), "-32768"},
      {dec(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {dec(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {dec(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {dec(std::numeric_limits<uint8_t>::max()), "255"},
      {dec(std::numeric_limits<uint16_t>::max()), "65535"},
      {dec(std::numeric_limits<uint32_t>::max()), "4294967295"},
      {dec(uint32_t{3000000060}), "3000000060"},  // a second count from 2065
      {dec(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {dec(uint64_t{1} << 63), "9223372036854775808"},
      {dec(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
      {dec(size_t{0}), "0"},
      // The same through the other conversions and forms of a directive.
      {Sprintf("/hosts/%d/config", uint64_t{1} << 63), "/hosts/9223372036854775808/config"},
      {Sprintf("%i|%5d|%-12d|%lld", uint32_t{4294967295}, uint8_t{7}, uint64_t{1} << 32, ~uint64_t{0}),
       "4294967295|    7|4294967296  |18446744073709551615"},
      {Sprintf("%s %d %*d %%d %d", "a", -1, 3, uint16_t{65535}, uint32_t{4294967295}), "a -1 65535 %d 4294967295"},
      {Sprintf("%2$d %1$d", uint64_t{18446744073709551615u}, -5), "-5 18446744073709551615"},
      {Sprintf("%x %X %o", ~uint32_t{0}, uint8_t{255}, uint16_t{8}), "ffffffff FF 10"},
      {Sprintf("%d%%", uint32_t{100}), "100%"},
  };
  // Rows carry no name: a failing one is recognised by the two strings printed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace rdz::base
