/*
 * Compares the JSON text that the append functions and JsonWriter put into a string with fixed
 * tables of expected text, with what nlohmann and strtod read back, and, for the fast number path,
 * with the text made through std::to_chars. The small helpers start each value from an empty
 * string, so a comparison sees the text of that value alone. The Mersenne Twister engines have
 * fixed seeds, so a failing random input comes up again on the next run.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "testkit/double_sample_testing.h"

namespace rdz::base {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // A std::string rather than a C string, so that an input can hold a NUL: with its length of 4
    // given, "\x00\x01\x1f\x7f" keeps all its bytes, where a bare literal would end at the first.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain.metric_name", R"("plain.metric_name")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"é ü € 😀", "\"é ü € 😀\""},                             // valid UTF-8 is kept
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},  // separators are escaped
      {"a\xff"
       "b",
       R"("a\ufffdb")"},        // stray byte
      {"\xc3", R"("\ufffd")"},  // sequence cut short
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

TEST(JsonWriter, AnyBytesGiveValidJsonAndValidTextReadsBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 23, so the empty string and sequences cut short by the end both turn
    // up.
    std::string s(rng() % 24, '\0');
    // Mostly ASCII with some high bytes, so valid sequences also occur.
    for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 0x80 : rng() % 0x100);
    const std::string text = jsonString(s);
    nlohmann::json j;
    // The parser refuses bad JSON and bad UTF-8 alike, so one call checks both promises. ASSERT
    // stops here because the lines below need a parsed string in j.
    ASSERT_NO_THROW(j = nlohmann::json::parse(text)) << text;
    const std::string back = j.get<std::string>();
    // Re-encoding what was read gives the same text (with the replacement
    // characters now literal), and valid text reads back unchanged.
    std::string literal = text;
    // The parsed text holds U+FFFD as a real character, which is valid UTF-8 and so is written
    // back unescaped. The expected text therefore needs each six-character escape swapped for the
    // character itself. The loop ends because the replacement does not contain the text searched
    // for.
    for (size_t at; (at = literal.find("\\ufffd")) != std::string::npos;) literal.replace(at, 6, "\uFFFD");
    EXPECT_EQ(jsonString(back), literal);
    // Without a replacement escape the input was valid UTF-8, so it must come back byte for byte.
    // An input that holds a genuine U+FFFD also lands here, as that character is kept literally.
    if (text.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(back, s);
    }
  }
}

// For finite values only: NaN or an infinity makes the expectation inside fail.
std::string jsonDouble(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonDouble(out, v));
  return out;
}

// The pairs 1e20 and 1e21, and 1e-6 and 1e-7, stand on either side of the switch to exponent form.
// Negative zero keeps its sign. 9007199254740993 is 2^53 + 1, which no double can hold; the
// literal itself rounds to 2^53, hence the 2 at the end of the expected text.
TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDouble(c.in), c.want) << c.want;
}

TEST(JsonWriter, DoublesReadBackExactly) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, not random numbers in a range, so that the whole span of exponents is
    // drawn from, very small and very large ones alike.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // An exponent field of all ones means NaN or infinity. That is 1 pattern in 2048, so about ten
    // of the 20000 draws are skipped.
    if (!std::isfinite(v)) continue;
    const std::string text = jsonDouble(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // An integral value prints without a fraction, so the parser may hold it as an integer;
    // get<double> must still convert it to the same double.
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
  }
}

TEST(JsonWriter, NonFiniteNumbersAreAnError) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    // The NaN at the end must not replace the error already recorded. The two infinity cases show
    // this, because their message differs from the one for NaN.
    w.BeginArray().Double(1).Double(c.in).Double(std::nan("")).EndArray();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status()->message(), c.want);  // the first error is kept
    std::string tmp;
    EXPECT_FALSE(AppendJsonDouble(tmp, c.in));
    EXPECT_EQ(tmp, "");
  }
}

// The fast number path writes exactly what the standard library's shortest
// form writes, on the edge values and a sample of random doubles (a tool
// checks 100 million: tools/rdz_double_check).
TEST(JsonWriter, FastDoublesMatchTheStandardForm) {
  auto check = [](double v) {
    // Both strings start empty, so for NaN and infinities the text comparison also checks that
    // neither path appended something before returning false.
    std::string want, got;
    const bool finite = AppendJsonDoubleStd(want, v);
    EXPECT_EQ(AppendJsonDouble(got, v), finite);
    // The bits are printed because they name the exact double, even when the two texts are what is
    // in doubt.
    EXPECT_EQ(got, want) << "bits " << std::hex << std::bit_cast<uint64_t>(v);
    return got == want;
  };
  for (double v : testkit::EdgeDoubles()) check(v);
  testkit::DoubleStream stream;
  int bad = 0;
  // Stops after ten mismatches, so a broken number path does not flood the output with up to
  // 200,000 failures.
  for (int i = 0; i < 200'000 && bad < 10; ++i) bad += check(stream.Next()) ? 0 : 1;
}

TEST(JsonWriter, DocumentStructure) {
  std::string out = "prefix ";  // the writer appends
  JsonWriter w(out);
  w.BeginArray();
  // The two extreme integers guard the conversions: 2^64 - 1 would come out as -1 through a signed
  // type, and the smallest int64_t has no positive counterpart to negate into.
  w.BeginObject()
      .Key("host")
      .Uint(std::numeric_limits<uint64_t>::max())
      .Key("metrics")
      .BeginArray()
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("digest")
      .UintString(0)
      .Key("value")
      .Null()
      .Key("internal")
      .Bool(true)
      .Key("resolved")
      .Bool(false)
      .Key("pid")
      .Int(std::numeric_limits<int64_t>::min())
      .Key("k\"ey")
      .String("v")
      .Key("raw")
      .Raw(R"({"a":[1,2]})")
      .EndObject();
  // The comma state must survive nesting: the first element after '[' gets no comma, while closing
  // the empty inner array leaves one due before -2.
  w.BeginArray().Int(1).BeginArray().EndArray().Int(-2).EndArray();
  w.String("last");
  w.EndArray();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            "prefix "
            R"([{"host":18446744073709551615,"metrics":[],"empty":{},"digest":"0","value":null,)"
            R"("internal":true,"resolved":false,"pid":-9223372036854775808,"k\"ey":"v","raw":{"a":[1,2]}},)"
            R"([1,[],-2],"last"])");
}

}  // namespace
}  // namespace rdz::base
