/*
 * Drives parsing and formatting from tables of texts and nanosecond counts, many of them at the
 * edges of int64_t. Failed parses are compared by their whole message, so the choice of error and
 * its quoting are pinned as well. A final test feeds formatted text back through the parser and
 * expects the same count.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

using std::chrono::nanoseconds;
// Each constant is in nanoseconds and builds on the one before, so expected values can be written
// as sums.
constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;

// Some rows guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
// numbers must stay in integers. The fraction of "0.100000000000000000000h" has more digits than
// 64 bits can take; the excess is ignored and 6 minutes remain. "0.3333333333333333333h" falls
// short of 20 minutes by about 1e-7 ns, less than a double can tell apart at that size.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0s", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", 1 * kS + 4 * kMs},
      {"1.0040s", 1 * kS + 4 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\xC2\xB5s", 12 * kUs},  // micro sign
      {"12\xCE\xBCs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"300ms", 300 * kMs},
      {"14s", 14 * kS},
      {"15m", 15 * kM},
      {"16h", 16 * kH},
      {"1h30m", kH + 30 * kM},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kM + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14 * kS + 425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kM},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.100000000000000000000h", 6 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops the test on failure, since the next line reads the value.
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

// The range rows fail at different steps. "9223372036854775808ns" is 2^63, which passes the digit
// loop and is refused at the end for lacking a minus sign; with the minus, one more nanosecond is
// refused while its last digit is read. "1s-2s" shows that a sign inside the text counts as part
// of the unit.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"x", R"(time: invalid duration "x")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"3\xffs", R"(time: unknown unit "\xffs" in duration "3\xffs")"},
      {"1\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Covers the change of units at one second, the dropped trailing zeros, and the zero minutes and
// seconds that stay once a larger unit is printed.
TEST(Duration, Format) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {kUs, "1\xC2\xB5s"},
      {250 * kMs, "250ms"},
      {2200 * kUs, "2.2ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {1503 * kMs, "1.503s"},
      {30 * kS, "30s"},
      {90 * kS, "1m30s"},
      {2 * kM, "2m0s"},
      {kH, "1h0m0s"},
      {kH + 30 * kM, "1h30m0s"},
      {3 * kH + 2 * kM + 1500 * kMs, "3h2m1.5s"},
      {4 * kS + 1, "4.000000001s"},
      {-1, "-1ns"},
      {-2 * kM, "-2m0s"},
      {-1500 * kMs, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want);
  // These go through the template overload, which converts other duration types to nanoseconds
  // first.
  EXPECT_EQ(FormatDuration(std::chrono::seconds(13 * 60)), "13m0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(-30)), "-30ms");
}

// The result is exact because the printed fraction never goes below a nanosecond: "999.999999ms"
// has six digits, and each is worth a whole number of nanoseconds when parsed.
TEST(Duration, FormatThenParseRoundTrips) {
  for (int64_t v : {int64_t{0}, int64_t{7}, 1234 * kUs, 999999999 + int64_t{0}, 61 * kS + 7, 25 * kH + 1,
                    -3 * kH - 1, INT64_MAX, INT64_MIN}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->count(), v);
  }
}

}  // namespace
}  // namespace rdz::base
