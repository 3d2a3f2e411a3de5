/*
 * Exercises the logging calls as free functions and through the interface returned by Default(),
 * checking which levels let a family write, the exact line produced, and how panics and fatal
 * calls end. The fixture routes output into a capture sink and starts each test at kInfo. A
 * typical test sets a level, makes a call, then lets expectOutput drain the sink and match what
 * was written. Level and output outlive a single test, so the fixture puts both back afterwards.
 * Fatal calls end the process, so they run in child processes whose standard error is matched
 * instead.
 */
#include "log/log.h"

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::log {
namespace {

using testkit::kDate;
using testkit::Pid;

using testkit::CaptureSink;

class LogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kInfo);
    SetOutput(sink_, true);
  }
  void TearDown() override {
    ResetOutput();
    SetLevel(kInfo);
  }
  // What was written since the last call must match `pattern` as a whole.
  void expectOutput(const std::string& pattern) {
    // Taking the text also empties the sink, so calls must follow the order of the writes. An
    // empty pattern matches only empty output, which is how the tables say that nothing was
    // written.
    std::string out = sink_->Take();
    EXPECT_TRUE(std::regex_match(out, std::regex(pattern))) << "output: [" << out << "]\npattern: " << pattern;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(LogLines, FamiliesFormsAndLevels) {
  const std::string pid = Pid();
  struct Case {
    const char* name;
    int level;
    std::function<void()> call;
    std::string pattern;  // whole output; empty when nothing may be written
  };
  // Rows carry their own level, so their order is free. In the plain form a space goes only
  // between two neighbours that are both non-strings: 1, 2, "a", 3, "b", 4.5, true gives "1
  // 2a3b4.5 true". The header gains pid[...] at kInfo and above, not at kWarn.
  const Case cases[] = {
      {"Printf at default", kInfo, [] { Printf("hello"); }, kDate + R"(\[INFO\] pid\[)" + pid + R"(\] hello\n)"},
      {"Warn below INFO has no pid", kWarn, [] { Warn("disk ", 3, " full"); }, kDate + R"(\[WARN\] disk 3 full\n)"},
      {"Print hidden at WARN", kWarn, [] { Print("x"); }, ""},
      {"Warnf hidden at ERROR", kError, [] { Warnf("x"); }, ""},
      {"nothing at DISABLED", kDisabled, [] { Warn("x"); }, ""},
      {"Debug hidden at VERBOSE", kVerbose, [] { Debugf("x"); }, ""},
      {"Debugf at DEBUG", kDebug, [] { Debugf("n=%d %s", 5, "ok"); },
       kDate + R"(\[DEBUG\] pid\[)" + pid + R"(\] n=5 ok\n)"},
      {"plain: spaces only between non-strings", kInfo, [] { Print(1, 2, "a", 3, std::string("b"), 4.5, true); },
       kDate + R"(\[INFO\] pid\[\d+\] 1 2a3b4.5 true\n)"},
      {"line form: single spaces, one newline", kInfo, [] { Println("a", 1, 2.5); },
       kDate + R"(\[INFO\] pid\[\d+\] a 1 2.5\n)"},
      {"text ending in newline gets no second one", kInfo, [] { Printf("done\n"); },
       kDate + R"(\[INFO\] pid\[\d+\] done\n)"},
      {"percent signs in operands stay", kInfo, [] { Print("100%d"); }, kDate + R"(\[INFO\] pid\[\d+\] 100%d\n)"},
      {"interface Warnln below INFO", kWarn, [] { Default().Warnln("w", 1); }, kDate + R"(\[WARN\] w 1\n)"},
      {"interface Print hidden at WARN", kWarn, [] { Default().Printf("x"); }, ""},
      {"interface Debug hidden at VERBOSE", kVerbose, [] { Default().Debug("x"); }, ""},
      {"interface Debugf at DEBUG", kDebug, [] { Default().Debugf("d%d", 1); }, kDate + R"(\[DEBUG\] pid\[\d+\] d1\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(c.level);
    c.call();
    // Runs for hidden rows too, so an unexpected line is reported under its own row and not
    // carried into the next.
    expectOutput(c.pattern);
  }
}

TEST_F(LogLines, SetLevelClampsAndSourceFlag) {
  struct Case {
    int in, stored;
    bool source;
  };
  // Out-of-range values land on the nearest bound: -5 becomes 0, while 7 and 12 become 6 and turn
  // the source flag on. The final 4 follows 12 to show that a lower level turns the flag off
  // again.
  for (auto c : {Case{-5, 0, false}, Case{0, 0, false}, Case{3, 3, false}, Case{7, 6, true}, Case{12, 6, true},
                 Case{4, 4, false}}) {
    SCOPED_TRACE(c.in);
    SetLevel(c.in);
    EXPECT_EQ(GetLevel(), c.stored);
    EXPECT_EQ(SourcePosition(), c.source);
  }
}

// Every call form records the position of the call, not of the logger.
TEST_F(LogLines, SourcePrefixIsTheCallersFileAndLine) {
  const std::string pid = Pid();
  SetLevel(kSource);
  // The line number is passed in because __LINE__ must expand on the same line as the logging
  // call. That is why formatting is switched off below: wrapping a statement would break the
  // match.
  auto expectAt = [&](int line, const std::string& rest) {
    expectOutput(kDate + "log_test\\.cc:" + std::to_string(line) + ": " + rest);
  };
  // clang-format off
  Printf("f %d", 1);                    expectAt(__LINE__, R"(\[INFO\] pid\[)" + pid + R"(\] f 1\n)");
  Print("p", 2);                        expectAt(__LINE__, R"(\[INFO\] pid\[\d+\] p2\n)");
  Debugln("l", 3);                      expectAt(__LINE__, R"(\[DEBUG\] pid\[\d+\] l 3\n)");
  // With no operands the header is still written, including its trailing space, followed by the
  // newline.
  Warn();                               expectAt(__LINE__, R"(\[WARN\] pid\[\d+\] \n)");
  Default().Printf("i %s", "x");        expectAt(__LINE__, R"(\[INFO\] pid\[\d+\] i x\n)");
  Default().Println("i", 4);            expectAt(__LINE__, R"(\[INFO\] pid\[\d+\] i 4\n)");
  Default().Warnf("w");                 expectAt(__LINE__, R"(\[WARN\] pid\[\d+\] w\n)");
  EXPECT_THROW(Panicf("boom"), rdz::Panic); expectAt(__LINE__, R"(\[FATAL\] pid\[\d+\] boom\n)");
  // clang-format on

  SetLevel(kInfo);
  // Back at kInfo the whole-output match would fail if the file and line prefix were still there.
  Printf("plain again");
  expectOutput(kDate + R"(\[INFO\] pid\[\d+\] plain again\n)");
}

TEST_F(LogLines, PanicFormsTextAndRaisesAtEveryLevel) {
  struct Case {
    const char* name;
    int level;
    std::function<void()> call;
    std::string message;  // carried by the panic
    std::string pattern;  // written line, or empty
  };
  // The raise does not depend on the level, but the FATAL line does: levels 0 and 1 write nothing,
  // level 2 writes it. Panicln carries "a 1\n" in the panic, yet the written line still ends in a
  // single newline.
  const Case cases[] = {
      {"level 1 writes nothing", kFatal, [] { Panicf("boom %d", 1); }, "boom 1", ""},
      {"level 0 writes nothing", kDisabled, [] { Panic("boom"); }, "boom", ""},
      {"level 2 writes FATAL", kError, [] { Panicf("boom %d", 1); }, "boom 1", kDate + R"(\[FATAL\] boom 1\n)"},
      {"line form keeps its newline in the panic", kInfo, [] { Panicln("a", 1); }, "a 1\n",
       kDate + R"(\[FATAL\] pid\[\d+\] a 1\n)"},
      {"through the interface", kWarn, [] { Default().Panic("x", 2); }, "x2", kDate + R"(\[FATAL\] x2\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(c.level);
    try {
      c.call();
      // Reached only if the call returned. The failure is non-fatal, so the output check and the
      // remaining rows still run.
      ADD_FAILURE() << "no panic";
    } catch (const rdz::Panic& p) {
      EXPECT_EQ(p.message(), c.message);
      EXPECT_FALSE(p.stack().empty());
    }
    expectOutput(c.pattern);
  }
}

// An operand that counts how often it is formatted.
struct Counted {
  // A pointer, not a count, so copies share one counter and the formatter can raise it through a
  // const reference. The int must outlive the operand.
  int* formatted;
};

}  // namespace
}  // namespace rdz::log

// A specialization has to be declared in a namespace enclosing fmt and before its first use, hence
// the log namespace is closed above and reopened below. Format specs are parsed by the inherited
// int formatter.
template <>
struct fmt::formatter<rdz::log::Counted> : fmt::formatter<int> {
  auto format(const rdz::log::Counted& c, fmt::format_context& ctx) const {
    // Counts first, then prints the new count, so the first formatting yields 1.
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace rdz::log {
namespace {

// A family the level hides forms no text, through the interface as through
// the free functions; the ending families always form theirs.
TEST_F(LogLines, HiddenFamiliesFormNoText) {
  int formatted = 0;
  const Counted c{&formatted};
  SetLevel(kWarn);
  Debug(c);
  Print("n=", c);
  Default().Debugln(c);
  Default().Print(c);
  EXPECT_EQ(formatted, 0);
  // Visible at kWarn, so the text is formed exactly once: the counter goes from 0 to 1 and the
  // line reads n=1.
  Default().Warn("n=", c);
  EXPECT_EQ(formatted, 1);
  expectOutput(kDate + R"(\[WARN\] n=1\n)");
  // Raises the counter to 2, not 3: the panic's message and its written line share one formatting.
  EXPECT_THROW(Default().Panic(c), rdz::Panic);
  EXPECT_EQ(formatted, 2);
  sink_->Take();
}

TEST_F(LogLines, NopLoggerDoesNothingAtAll) {
  NopLogger nop;
  Logger& l = nop;
  l.Printf("x %d", 1);
  l.Println("x");
  l.Warnf("x");
  l.Debugln("x");
  // A throw here would fail the test, and an exit from the fatal calls below would end the test
  // program, so reaching the last check is itself part of the proof.
  l.Panicf("no panic");
  l.Panic("no panic");
  l.Fatalf("no exit");
  l.Fatalln("no exit");
  expectOutput("");
}

using LogFatalDeathTest = LogLines;

// The alias gives the suite a name ending in DeathTest, which GoogleTest runs ahead of other
// suites, while keeping the same fixture. ResetOutput runs in the child, so the parent's capture
// sink stays in place.
TEST_F(LogFatalDeathTest, FatalExitsWithStatusOneEvenWhenDisabled) {
  // The child writes to its real standard error, which the test matches
  // (with POSIX extended patterns).
  EXPECT_EXIT(
      {
        ResetOutput();
        SetLevel(kDisabled);
        Fatal("not written");
      },
      ::testing::ExitedWithCode(1), "^$");
  // At kFatal the line is written, unlike a panic's at the same level, and has no pid. The raw
  // string spans a real line break to match the final newline.
  EXPECT_EXIT(
      {
        ResetOutput();
        SetLevel(kFatal);
        Fatalf("bye %d", 2);
      },
      ::testing::ExitedWithCode(1), R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[FATAL\] bye 2
$)");
  // No level is set, so the kInfo from SetUp applies and the pid appears. It is the child's own,
  // so the pattern accepts any digits.
  EXPECT_EXIT(
      {
        ResetOutput();
        Default().Fatalln("via", "interface");
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] via interface)");
}

}  // namespace
}  // namespace rdz::log
