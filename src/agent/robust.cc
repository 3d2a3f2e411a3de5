/*
 * Calls the body until it returns without a fault, feeding a moving average with one over the time
 * since the previous panic. Two flags and the time the average first went over the limit decide
 * whether to go on. They are looked at only when a panic arrives, so a body that keeps running is
 * never interrupted.
 */
#include "agent/robust.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <optional>

#include "agent/ewma.h"
#include "agent/time_text.h"
#include "base/format.h"
#include "base/panic.h"

namespace rdz::agent {
namespace {

using namespace std::chrono_literals;

// Writes each report to standard error, prefixed with the local date and
// time: the report as given (without the line end that the line form added),
// then a line end when it has none.
class PlainLogger final : public log::Logger {
 public:
  void Emit(Family, const std::string& text) override {
    char buf[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = buf + text;
    // One line end at most is dropped, then one is ensured: "x" and "x\n" both print as "x\n". The
    // date prefix keeps the line from being empty.
    if (!text.empty() && text.back() == '\n') line.pop_back();
    if (line.back() != '\n') line += '\n';
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      // On an error the rest of the report is dropped, so a closed standard error can't hold up
      // the runner.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

}  // namespace

int Run(const std::function<void()>& body) { return Run(body, RunOptions{}); }

int Run(const std::function<void()>& body, RunOptions options) {
  if (options.RateLimit == 0) options.RateLimit = 1.0;
  if (options.Timeout.count() == 0) options.Timeout = 1s;
  if (!options.Logger) options.Logger = std::make_shared<PlainLogger>();
  if (!options.Clock) options.Clock = base::RealClock();
  auto& clock = *options.Clock;

  const double timeoutSecs = std::chrono::duration<double>(options.Timeout).count();
  auto rate = NewMovingAverage(timeoutSecs);
  int panics = 0;
  base::WallTime lastPanic = clock.Now();
  bool underLimit = true;
  bool withinGrace = true;
  base::WallTime overSince{};

  for (;;) {
    auto fault = base::CatchFault(body);
    if (!fault) return panics;
    std::string what = std::move(fault->what), stack = std::move(fault->stack);

    ++panics;
    base::WallTime now = clock.Now();
    double d = std::chrono::duration<double>(now - lastPanic).count();
    // A zero gap would divide by zero; such a panic is counted but leaves the average and flags as
    // they were.
    if (d > 0) {
      rate->Add(1 / d);
      if (rate->Value() > options.RateLimit) {
        if (underLimit) overSince = now;
        // The bound is exclusive: over since 11.1 s with a 1 s timeout, a panic at 12.1 s is
        // already outside the grace period.
        withinGrace = now < overSince + options.Timeout;
        underLimit = false;
      } else {
        underLimit = true;
      }
    }
    lastPanic = now;
    if (!underLimit && !withinGrace) {
      throw Panic(base::Sprintf("giving up after %d errors at %.2f/sec since %s", panics, rate->Value(),
                                FormatTime(overSince)));
    }
    if (options.PrintStack) options.Logger->Warnln(base::Sprintf("[robustly] %s\n%s", what, stack));
    // The delay counts towards the next gap, as lastPanic is set before it: a 2 s delay keeps
    // samples at or below 0.5 per second.
    if (options.RetryDelay > 0s) clock.SleepFor(options.RetryDelay);
  }
}

}  // namespace rdz::agent
