#include "config/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.h"

namespace rdz::config {
namespace {

using namespace std::chrono_literals;

// One option of every type.
struct Options {
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  base::Duration dur{};

  explicit Options(FlagSet& fs) {
    fs.StringVar(&s, "s", "dflt", "a string");
    fs.BoolVar(&b, "b", false, "a boolean");
    fs.IntVar(&i, "i", 7, "an int");
    fs.Int64Var(&i64, "i64", -1, "a 64-bit int");
    fs.Uint64Var(&u64, "u64", 0, "an unsigned 64-bit int");
    fs.DoubleVar(&d, "d", 1, "a double");
    fs.DurationVar(&dur, "dur", 5s, "a duration");
  }
};

std::string setNames(FlagSet& fs) {
  std::string out;
  fs.Visit([&](Flag& f) { out += f.Name + " "; });
  return out;
}

TEST(FlagSet, DefaultsAndTextForms) {
  FlagSet fs("t");
  Options o(fs);
  std::string defaults;
  fs.VisitAll([&](Flag& f) { defaults += f.Name + "=" + f.DefValue + " "; });
  // Lexicographic order of name, whatever the order of registration.
  EXPECT_EQ(defaults, "b=false d=1 dur=5s i=7 i64=-1 s=dflt u64=0 ");
  EXPECT_EQ(setNames(fs), "");
  EXPECT_THROW(fs.IntVar(&o.i, "s", 1, "again"), Panic);
}

TEST(FlagSet, ParseSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string set;                // options marked set, in name order
    std::vector<std::string> left;  // leftover arguments
  } cases[] = {
      {{}, "", {}},
      {{"-s", "x"}, "s ", {}},
      {{"--s", "x"}, "s ", {}},
      {{"-s=x"}, "s ", {}},
      {{"--s=x", "rest"}, "s ", {"rest"}},
      {{"-s", "-b"}, "s ", {}},    // the next argument is the value, dash or not
      {{"-b", "x"}, "b ", {"x"}},  // a boolean takes no next argument
      {{"-b", "-i", "3"}, "b i ", {}},
      {{"x", "-b"}, "", {"x", "-b"}},  // stops at the first non-option
      {{"-", "-b"}, "", {"-", "-b"}},
      {{"-b", "--", "-i", "3"}, "b ", {"-i", "3"}},
      {{"--", "--"}, "", {"--"}},
      {{"-s="}, "s ", {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    Options o(fs);
    ASSERT_TRUE(fs.Parse(c.args).ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(setNames(fs), c.set) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fs.Args(), c.left) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(fs.Parsed());
  }
}

TEST(FlagSet, ParsedValues) {
  FlagSet fs("t");
  Options o(fs);
  ASSERT_TRUE(fs.Parse({"-s", "a=b", "-b=F", "--i=-0x10", "-i64", "0b101", "-u64=18446744073709551615", "-d", "1e6",
                        "-dur=1h30m", "-s", "last"})
                  .ok());
  EXPECT_EQ(o.s, "last");  // an option given twice keeps the last value
  EXPECT_FALSE(o.b);
  EXPECT_EQ(o.i, -16);
  EXPECT_EQ(o.i64, 5);
  EXPECT_EQ(o.u64, UINT64_MAX);
  EXPECT_EQ(o.d, 1e6);
  EXPECT_EQ(o.dur, 90min);
  std::string texts;
  fs.Visit([&](Flag& f) { texts += f.value->String() + " "; });
  EXPECT_EQ(texts, "false 1e+06 1h30m0s -16 5 last 18446744073709551615 ");
}

TEST(FlagSet, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-i", "x"}, R"(invalid value "x" for flag -i: parse error)"},
      {{"-i=2147483648"}, R"(invalid value "2147483648" for flag -i: value out of range)"},
      {{"-i=-2147483649"}, R"(invalid value "-2147483649" for flag -i: value out of range)"},
      {{"-u64=-1"}, R"(invalid value "-1" for flag -u64: parse error)"},
      {{"-u64=18446744073709551616"}, R"(invalid value "18446744073709551616" for flag -u64: value out of range)"},
      {{"-d=1e400"}, R"(invalid value "1e400" for flag -d: value out of range)"},
      {{"-d", "1.5x"}, R"(invalid value "1.5x" for flag -d: parse error)"},
      {{"-dur=5"}, R"(invalid value "5" for flag -dur: time: missing unit in duration "5")"},
      {{"-dur=5d"}, R"(invalid value "5d" for flag -dur: time: unknown unit "d" in duration "5d")"},
      {{"-b=yes"}, "invalid boolean flag b: parse error"},
      {{"-b="}, "invalid boolean flag b: parse error"},
      {{"-i"}, "flag needs an argument: -i"},
      {{"-b", "-s"}, "flag needs an argument: -s"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"---s=x"}, "bad flag syntax: ---s=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s", "ok", "-nope\n"}, R"(flag provided but not defined: -nope\n)"},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    Options o(fs);
    Status err = fs.Parse(c.args);
    ASSERT_FALSE(err.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err->message(), c.want);
  }
}

TEST(FlagSet, SetByName) {
  FlagSet fs("t");
  Options o(fs);
  EXPECT_TRUE(fs.Set("i", "0o17").ok());
  EXPECT_EQ(o.i, 15);
  EXPECT_EQ(setNames(fs), "i ");
  Status err = fs.Set("nope", "1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "no such flag -nope");
  EXPECT_EQ(err->kind(), ErrorKind::kNotFound);
  // A rejected value leaves the variable and the set marks alone.
  err = fs.Set("i64", "1_");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "parse error");
  EXPECT_EQ(o.i64, -1);
  EXPECT_EQ(setNames(fs), "i ");
}

TEST(FlagSet, StateRestoreForgetsMarksButNotValues) {
  FlagSet fs("t");
  Options o(fs);
  const FlagSet::State before = fs.SaveState();
  ASSERT_TRUE(fs.Parse({"-i", "3", "rest"}).ok());
  fs.RestoreState(before);
  EXPECT_EQ(setNames(fs), "");
  EXPECT_FALSE(fs.Parsed());
  EXPECT_TRUE(fs.Args().empty());
  EXPECT_EQ(o.i, 3);
}

TEST(FlagSet, SensitiveValuesStayOutOfErrors) {
  FlagSet fs("t");
  fs.MarkSensitive("dur");  // before registration, as start-up may do it
  Options o(fs);
  Status err = fs.Parse({"-dur", "hunter2"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), R"(invalid value "<sensitive>" for flag -dur: parse error)");
  err = fs.Set("dur", "hunter2");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message().find("hunter2"), std::string::npos) << err->message();
  // Bad syntax around a sensitive option's name shows the name, not the value.
  for (const char* arg : {"---dur=hunter2", "----dur=hunter2"}) {
    err = fs.Parse({arg});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(),
              "bad flag syntax: " + std::string(arg).substr(0, std::string(arg).find('=') + 1) + "<sensitive>");
  }
}

TEST(FlagSet, ChecksRefuseWhatTheTypeCouldHold) {
  FlagSet fs("t");
  fs.AddCheck("i", IntRange(-1, 9));  // before registration, as start-up may do it
  Options o(fs);
  fs.AddCheck("u64", UintRange(0, 59));
  fs.AddCheck("d", DoubleRange(0, 1e9));
  fs.AddCheck("dur", DurationRange(1s, 1h));
  fs.AddCheck("s", NoNulByte());
  struct Case {
    std::string name, text;
    std::string want;  // the error, empty for none
    ErrorKind kind;
  } cases[] = {
      {"i", "9", "", ErrorKind::kGeneric},
      {"i", "-1", "", ErrorKind::kGeneric},
      {"i", "10", "value out of range", ErrorKind::kInvalid},
      {"i", "-2147483648", "value out of range", ErrorKind::kInvalid},
      {"i", "x", "parse error", ErrorKind::kGeneric},  // the type's own error
      {"u64", "60", "value out of range", ErrorKind::kInvalid},
      {"u64", "4294967301", "value out of range", ErrorKind::kInvalid},
      {"d", "-0.5", "value out of range", ErrorKind::kInvalid},
      {"d", "NaN", "value out of range", ErrorKind::kInvalid},
      {"d", "inf", "value out of range", ErrorKind::kInvalid},
      {"dur", "1ns", "value out of range", ErrorKind::kInvalid},
      {"dur", "1s", "", ErrorKind::kGeneric},
      {"s", std::string("/tmp/a\0b", 8), "path contains a NUL byte", ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.text);
    const std::string before = fs.Lookup(c.name)->value->String();
    Status err = fs.Set(c.name, c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err->message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), c.want);
    EXPECT_EQ(err->kind(), c.kind);
    EXPECT_EQ(fs.Lookup(c.name)->value->String(), before) << "a refused value leaves the option alone";
  }
  Status err = fs.Parse({"-i=42"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), R"(invalid value "42" for flag -i: value out of range)");
}

TEST(FlagValues, Integers) {
  struct Case {
    std::string in;
    int bits;
    std::string want;  // the value, or the error
  } cases[] = {
      {"0", 64, "0"},
      {"-0", 64, "0"},
      {"+12", 64, "12"},
      {"1_000", 64, "1000"},
      {"0x_ff", 64, "255"},
      {"0XFF", 64, "255"},
      {"017", 64, "15"},
      {"0_7", 64, "7"},
      {"0b1_0", 64, "2"},
      {"9223372036854775807", 64, "9223372036854775807"},
      {"-9223372036854775808", 64, "-9223372036854775808"},
      {"9223372036854775808", 64, "value out of range"},
      {"-2147483648", 32, "-2147483648"},
      {"2147483647", 32, "2147483647"},
      {"", 64, "parse error"},
      {"-", 64, "parse error"},
      {"+-1", 64, "parse error"},
      {"08", 64, "parse error"},
      {"0x", 64, "parse error"},
      {"1__0", 64, "parse error"},
      {"_1", 64, "parse error"},
      {"1_", 64, "parse error"},
      {" 1", 64, "parse error"},
      {"1.0", 64, "parse error"},
      {"99999999999999999999999x", 64, "parse error"},  // bad text beats overflow
  };
  for (const auto& c : cases) {
    auto v = ParseInt(c.in, c.bits);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().message(), c.want) << c.in;
  }
  EXPECT_EQ(ParseUint("+1", 64).error().message(), "parse error");
  EXPECT_EQ(*ParseUint("0xffffffffffffffff", 64), UINT64_MAX);
}

TEST(FlagValues, Doubles) {
  struct Case {
    std::string in;
    std::string want;  // FormatDouble of the value, or the error
  } cases[] = {
      {"1", "1"},
      {"-2.5", "-2.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e6", "1e+06"},
      {"1E-5", "1e-05"},
      {"0x1p-2", "0.25"},
      {"0x_1.8p1", "3"},
      {"inf", "+Inf"},
      {"-Infinity", "-Inf"},
      {"NaN", "NaN"},
      {"1e-400", "0"},  // underflow rounds to zero
      {"1e400", "value out of range"},
      {"-1e400", "value out of range"},
      {"", "parse error"},
      {".", "parse error"},
      {"1e", "parse error"},
      {"1_0", "parse error"},
      {"0x1", "parse error"},
      {"+nan", "parse error"},
      {"nan(1)", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.2.3", "parse error"},
  };
  for (const auto& c : cases) {
    auto v = ParseDouble(c.in);
    EXPECT_EQ(v ? FormatDouble(*v) : v.error().message(), c.want) << c.in;
  }
}

TEST(FlagValues, ShortestDoubleText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {123456.7, "123456.7"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {-12.5, "-12.5"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.v), c.want);
    auto back = ParseDouble(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.v) << c.want;
    EXPECT_EQ(std::signbit(*back), std::signbit(c.v)) << c.want;
  }
}

TEST(FlagValues, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace rdz::config
