#include "ingest/text_line.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rdz::ingest
