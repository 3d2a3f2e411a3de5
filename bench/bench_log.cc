// Cost of logging: a call filtered out by the level, a line formed and handed
// to a sink that drops it, and a line appended to a log file (with the path
// check that every write makes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "log/log.h"
#include "log/logfile.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::log {
namespace {

class DropSink final : public Sink {
 public:
  Status WriteLine(std::string_view) override { return OkStatus(); }
};

void BM_FilteredDebugf(benchmark::State& state) {
  SetLevel(kInfo);
  for (auto _ : state) Debugf("observation %s value %f", "app.requests", 1.5);
}
BENCHMARK(BM_FilteredDebugf);

void BM_PrintfToDropSink(benchmark::State& state) {
  SetLevel(kInfo);
  SetOutput(std::make_shared<DropSink>(), true);
  for (auto _ : state) Printf("sent %d series (%d bytes) to %s", 120, 48213, "https://api.example/v2/series");
  ResetOutput();
}
BENCHMARK(BM_PrintfToDropSink);

void BM_PrintfToLogFile(benchmark::State& state) {
  testkit::TempDir dir;
  SetLevel(kInfo);
  if (!UseLogfile(dir / "bench.log", {.MaxSize = 50'000'000, .MaxBackups = 2}).ok()) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  for (auto _ : state) Printf("sent %d series (%d bytes) to %s", 120, 48213, "https://api.example/v2/series");
  ResetOutput();
}
BENCHMARK(BM_PrintfToLogFile);

}  // namespace
}  // namespace rdz::log

BENCHMARK_MAIN();
