// Cost of the pacing code: one tick dispatched to N subscribers (driven by a
// fake clock, so the figure is the dispatch plus one thread hand-off; N = 0
// is the hand-off alone), and one state report through a task handle.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "health/health.h"
#include "ticker/ticker.h"
#include "testkit/fake_clock_testing.h"

namespace rdz {
namespace {

using namespace std::chrono_literals;

void BM_TickDispatch(benchmark::State& state) {
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(1765800000)));
  auto t = ticker::New(1s, 1s, clock);
  std::vector<std::shared_ptr<ticker::Subscriber>> subs;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(t->Subscribe("s" + std::to_string(i)));
    subs.back()->C();
  }
  clock->AwaitSleepers(1);
  for (auto _ : state) {
    clock->Set(*clock->NextWake());
    clock->AwaitSleepers(1);
    for (auto& s : subs) benchmark::DoNotOptimize(s->C().TryRecv());
  }
  t->Stop();
  for (auto& s : subs) s->Unsubscribe();
}
BENCHMARK(BM_TickDispatch)->Arg(0)->Arg(1)->Arg(8)->Arg(64);

void BM_StateReport(benchmark::State& state) {
  health::TaskTable table;
  auto st = table.Start("bench");
  for (auto _ : state) st->Ok();
  st->Exit();
}
BENCHMARK(BM_StateReport);

}  // namespace
}  // namespace rdz

BENCHMARK_MAIN();
