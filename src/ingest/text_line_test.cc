#include "ingest/text_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace rdz::ingest {
namespace {

using telemetry::Observation;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DecodeProtoLine, Accepts) {
  struct Case {
    std::string line;
    uint64_t host;
    std::string name;
    double value;
    char type;
  } cases[] = {
      {"42 db.queries 5 c", 42, "db.queries", 5, 'c'},
      {"cpu.user 12.5 g", 0, "cpu.user", 12.5, 'g'},
      {"x 1", 0, "x", 1, 'd'},  // type defaults to derivative
      {"18446744073709551615 x 1", 18446744073709551615ull, "x", 1, 'd'},
      {"0 x 1 d", 0, "x", 1, 'd'},
      {"  \t\r x \t  -3 ", 0, "x", -3, 'd'},  // leading tabs/CRs, runs of spaces
      {"hits 3 c @0.5", 0, "hits", 6, 'c'},
      {"hits 3 c 0.5", 0, "hits", 6, 'c'},
      {"hits 3 t @0.5", 0, "hits", 6, 't'},
      {"req.time 350ms t", 0, "req.time", 350000, 't'},
      {"req.time 2s t", 0, "req.time", 2000000, 't'},
      {"req.time 7us t", 0, "req.time", 7, 't'},
      {"req.time 1.5ms t @0.5", 0, "req.time", 3000, 't'},
      {"req.time 5 t", 0, "req.time", 5, 't'},
      {"x +1.5e3", 0, "x", 1500, 'd'},
      {"x -.5E-1", 0, "x", -0.05, 'd'},
      {"x 1. g", 0, "x", 1, 'g'},
      {"x 1e-400", 0, "x", 0, 'd'},  // underflow is 0
      {"x 1 c @0", 0, "x", kInf, 'c'},
      {"x Inf", 0, "x", kInf, 'd'},
      {"x -infinity", 0, "x", -kInf, 'd'},
      {"x +INF", 0, "x", kInf, 'd'},
  };
  for (const auto& c : cases) {
    auto o = DecodeProtoLine(c.line);
    ASSERT_TRUE(o.has_value()) << c.line << ": " << o.error().message();
    EXPECT_EQ(o->Host, c.host) << c.line;
    EXPECT_EQ(o->Name, c.name) << c.line;
    EXPECT_DOUBLE_EQ(o->Value, c.value) << c.line;
    EXPECT_EQ(o->Type, static_cast<uint8_t>(c.type)) << c.line;
    EXPECT_EQ(o->Timestamp, 0u);
    EXPECT_EQ(o->Rate, 0);
  }
  auto nan = DecodeProtoLine("x NaN g");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->Value));
}

TEST(DecodeProtoLine, Rejects) {
  struct Case {
    std::string line;
    std::string err;
  } cases[] = {
      {"123abc 5", "field isn't a legal metric name: 123abc"},
      {"18446744073709551616 x 1", "field isn't a legal metric name: 18446744073709551616"},
      {"-5 x 1", "field isn't a legal metric name: -5"},
      {"+5 x 1", "field isn't a legal metric name: +5"},
      {".5 x 1", "field isn't a legal metric name: .5"},
      {"a..b 1", "field isn't a legal metric name: a..b"},
      {"x\t 1", "field isn't a legal metric name: x\t"},
      {"foo", "not enough fields"},
      {"42 foo", "not enough fields"},
      {"   ", "not enough fields"},
      {"", "not enough fields"},
      {"x 1 c 1 extra", "too many fields: extra"},
      {"hits 3 @0.5", "sampling rate is illegal for Type=100"},
      {"load 1 g @2", "sampling rate is illegal for Type=103"},
      {"x 1 c\r", "sampling rate is illegal for Type=100"},  // CR LF line ending
      {"x 1 c\t", "sampling rate is illegal for Type=100"},
      {"x 1 5", "sampling rate is illegal for Type=100"},
      {"x 1 c @", "field isn't a legal sampling rate: "},
      {"x 1 c @@2", "field isn't a legal sampling rate: @2"},
      {"x 1 c abc", "field isn't a legal sampling rate: abc"},
      {"req.time 350ms", "timer (t) expected"},
      {"req.time 350ms c", "field must be t (Timer), but is: c"},
      {"req.time 350ms tt", "field must be t (Timer), but is: tt"},
      {"req.time s t", "field isn't a legal timer value: "},
      {"req.time ms t", "field isn't a legal timer value: "},
      {"req.time 5xs t", "field isn't a legal timer value: 5x"},
      {"x abc", "field isn't a legal metric value: abc"},
      {"x 1e400", "field isn't a legal metric value: 1e400"},
      {"x 0x10", "field isn't a legal metric value: 0x10"},
      {"x 1_000", "field isn't a legal metric value: 1_000"},
      {"x nan(1)", "field isn't a legal metric value: nan(1)"},
      {"x -nan", "field isn't a legal metric value: -nan"},
      {"x +", "field isn't a legal metric value: +"},
      {"x 1e", "field isn't a legal metric value: 1e"},
      {"x 1,5", "field isn't a legal metric value: 1,5"},
      {"x 5\r", "field isn't a legal metric value: 5\r"},
      {"x infinit", "field isn't a legal metric value: infinit"},
  };
  for (const auto& c : cases) {
    auto o = DecodeProtoLine(c.line);
    ASSERT_FALSE(o.has_value()) << c.line;
    EXPECT_EQ(o.error().message(), c.err) << c.line;
  }
}

// The decoder takes common lines on a fast path and every other line on the
// general one; a leading blank, which the general decoder skips, sends any
// line down the general path. So each line must decode exactly (fields,
// value bits, error text) as it does with a blank in front. The lines are
// random mixes of the forms both paths meet: hosts of any length, names
// with bad characters and dots, plain and odd numbers, units, types, rates.
TEST(DecodeProtoLine, TheFastPathAgreesWithTheGeneralOne) {
  std::mt19937_64 rng(20261216);
  auto pick = [&](std::initializer_list<const char*> l) { return std::string(l.begin()[rng() % l.size()]); };
  auto digits = [&](int max) {
    std::string d;
    for (int n = static_cast<int>(rng() % static_cast<uint64_t>(max + 1)); n > 0; --n) d += char('0' + rng() % 10);
    return d;
  };
  auto field = [&](int kind) -> std::string {
    switch (kind) {
      case 0:
        return digits(22);
      case 1: {
        // Names up to several times sixteen bytes, so that bad characters
        // and dots fall on every position of a block and across blocks.
        std::string n = pick({"a", "db.q", "x..y", "y.", "a_b-c?d", "Z9", "9a", "a b", "a\tb", "é", "."});
        for (int k = static_cast<int>(rng() % 8); k > 0; --k) {
          n += pick({"abcdefghij", "KLMNOP", "0123456789", ".", "..", "_", "-", "?", "x", "\x7f", "\xff", "@", "[", "`",
                     "{", "/", ":"});
        }
        return n + pick({"", ".", "..", "x", "_1", "-"});
      }
      case 2:
        return pick({"", "-", "+", "."}) + digits(18) + pick({"", ".", ".5", "e3", "E-2", "s", "ms", "us", "x"}) +
               (rng() % 4 == 0 ? digits(6) : "");
      case 3:
        return pick({"c", "d", "g", "t", "x", "cc", ""});
      default:
        return pick({"@0.5", "0.1", "@", "2", "inf", "nan"});
    }
  };
  telemetry::ObservationView fast, general;
  auto agree = [&](const std::string& line) {
    const Status a = DecodeProtoLineView(line, fast);
    const std::string blank = " " + line;  // the view points into it
    const Status b = DecodeProtoLineView(blank, general);
    ASSERT_EQ(a.ok(), b.ok()) << "[" << line << "]";
    if (!a.ok()) {
      ASSERT_EQ(a.error().message(), b.error().message()) << "[" << line << "]";
      return;
    }
    ASSERT_EQ(fast.Host, general.Host) << "[" << line << "]";
    ASSERT_EQ(fast.Name, general.Name) << "[" << line << "]";
    ASSERT_EQ(std::memcmp(&fast.Value, &general.Value, sizeof(double)), 0)
        << "[" << line << "] " << fast.Value << " vs " << general.Value;
    ASSERT_EQ(fast.Type, general.Type) << "[" << line << "]";
  };
  for (int i = 0; i < 300000; ++i) {
    std::string line;
    const int fields = 1 + static_cast<int>(rng() % 5);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) line += rng() % 16 == 0 ? "  " : " ";
      line += field((rng() % 8 == 0) ? static_cast<int>(rng() % 5) : (f + (rng() % 2 == 0 ? 0 : 1)) % 5);
    }
    if (rng() % 32 == 0) line += pick({" ", "\r", "\t"});
    ASSERT_NO_FATAL_FAILURE(agree(line));
  }
  // Every position of names up to 70 bytes, in otherwise common lines: the
  // name is scanned in blocks, and a dot pair or a bad byte may fall
  // anywhere in a block or across two.
  for (size_t len = 2; len <= 70; ++len) {
    for (size_t pos = 1; pos + 1 < len; ++pos) {
      for (const char* mark : {"..", ".", "?", "\xff", "\x80", "@", "`", "{", "[", "/", ":", "\t"}) {
        std::string name(len, 'a');
        name.replace(pos, std::strlen(mark), mark);
        ASSERT_NO_FATAL_FAILURE(agree("7 " + name.substr(0, len) + " 1.5 g"));
      }
    }
  }
}

}  // namespace
}  // namespace rdz::ingest
