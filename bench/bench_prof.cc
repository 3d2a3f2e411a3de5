// The profiler's costs.
//
// Allocation: new/delete through the replacement operators (this program
// links the hooks; bench_prof_nohooks is the same program without them)
// against malloc/free in the same run. CPU sampling: a fixed busy loop with
// and without a CPU profile running, in process CPU time (the signal
// handler and the collector thread both count).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "prof/cpu.h"
#include "prof/prof.h"
#include "prof/stack.h"

namespace {

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(512);

void BM_NewDelete(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  state.SetLabel(rdz::prof::HooksLinked() ? "hooks" : "no hooks");
}
BENCHMARK(BM_NewDelete)->Arg(16)->Arg(64)->Arg(512);

// A burst of live objects, freed afterwards.
void BM_NewDeleteBatch(benchmark::State& state) {
  std::vector<char*> v(1024);
  for (auto _ : state) {
    for (auto& p : v) p = new char[64];
    benchmark::DoNotOptimize(v.data());
    for (auto* p : v) delete[] p;
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  state.SetLabel(rdz::prof::HooksLinked() ? "hooks" : "no hooks");
}
BENCHMARK(BM_NewDeleteBatch);

[[gnu::noinline]] uint64_t spin(int n) {
  uint64_t x = 1;
  for (int i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

void BM_BusyLoop(benchmark::State& state) {
  const bool profiling = state.range(0) != 0;
  if (profiling && !rdz::prof::StartCpuProfile().ok()) {
    state.SkipWithError("cpu profile did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(spin(1'000'000));
  if (profiling) (void)rdz::prof::StopCpuProfile();
  state.SetLabel(profiling ? "cpu profile at 100 Hz" : "no profile");
}
BENCHMARK(BM_BusyLoop)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->MinTime(3);

// The walk the SIGPROF handler does per sample; times 100 per second it is
// the sampler's share of one CPU.
[[gnu::noinline]] int captureAt(int depth) {
  if (depth > 0) {
    int r = captureAt(depth - 1);
    benchmark::DoNotOptimize(r);
    return r + 1;
  }
  uintptr_t pcs[rdz::prof::kMaxFrames];
  return rdz::prof::CaptureStack(pcs, rdz::prof::kMaxFrames);
}

void BM_CaptureStack(benchmark::State& state) {
  rdz::prof::InitStackCapture();
  for (auto _ : state) benchmark::DoNotOptimize(captureAt(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CaptureStack)->Arg(10)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
