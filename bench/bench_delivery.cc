// Series building, packing, the backlog and the top-N query filter at
// snapshot sizes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/gzip.h"
#include "delivery/dispatcher.h"
#include "delivery/series.h"
#include "delivery/workunit.h"
#include "log/log.h"
#include "query/top_filter.h"

// Heap bytes held through operator new, and their peak since the last reset.
namespace {
std::atomic<int64_t> gHeld{0};
std::atomic<int64_t> gPeak{0};
void held(int64_t delta) {
  int64_t now = gHeld.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  held(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p != nullptr) held(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using rdz::telemetry::DataPoint;
using rdz::telemetry::ObservationKey;
using rdz::telemetry::ObservationMatrix;

constexpr uint32_t kMinute = 1'700'000'040;
const rdz::delivery::PayloadLimit kLimit;

// `series` keys over 10 hosts, each with `points` one-second points.
ObservationMatrix makeMatrix(int series, int points) {
  ObservationMatrix m;
  for (int i = 0; i < series; ++i) {
    std::vector<DataPoint> p;
    p.reserve(points);
    for (int s = 0; s < points; ++s) p.push_back({1.0 + (i % 97) * 0.25 + s, kMinute + static_cast<uint32_t>(s)});
    m.Set(ObservationKey(1000 + i % 10, "app.metric.group" + std::to_string(i % 50) + ".m" + std::to_string(i)), 'c',
          std::move(p));
  }
  return m;
}

void BM_BuildSeries(benchmark::State& state) {
  auto m = makeMatrix(static_cast<int>(state.range(0)), 60);
  for (auto _ : state) {
    auto groups = rdz::delivery::buildSeries(m, kLimit);
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildSeries)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Packs the groups of a 100,000 x 60 snapshot at the default level; reports
// the packed size, and the packing's CPU time against the bare compression
// of the same JSON at the same level, measured in the same iterations
// (vs_bare_compression: 1.0 would be a free JSON writer).
void BM_PackGroups(benchmark::State& state) {
  auto groups = rdz::delivery::buildSeries(makeMatrix(100'000, 60), kLimit);
  auto client = rdz::api::NewClient("bench");
  auto packer = [&](const auto& list) { return client->Metrics.GetSeriesCompressed(list); };
  std::vector<std::string> json;
  for (const auto& g : groups) {
    json.emplace_back();
    (void)rdz::api::AppendSeriesJson(json.back(), g);
  }
  auto cpuNow = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  size_t bytes = 0;
  double packCpu = 0, bareCpu = 0;
  for (auto _ : state) {
    bytes = 0;
    double t0 = cpuNow();
    for (const auto& g : groups) {
      auto unit = rdz::delivery::NewPendingUnit(g);
      if (auto err = unit.Pack(packer); !err.ok()) {
        state.SkipWithError(err->message().c_str());
        return;
      }
      bytes += unit.GetPacked().size();
    }
    double t1 = cpuNow();
    state.PauseTiming();
    for (const auto& j : json) {
      auto z = rdz::base::GzipCompress(j, client->compressionLevel());
      benchmark::DoNotOptimize(z);
    }
    double t2 = cpuNow();
    state.ResumeTiming();
    packCpu += t1 - t0;
    bareCpu += t2 - t1;
  }
  state.counters["packed_bytes"] = static_cast<double>(bytes);
  state.counters["groups"] = static_cast<double>(groups.size());
  state.counters["vs_bare_compression"] = packCpu / bareCpu;
}
BENCHMARK(BM_PackGroups)->Unit(benchmark::kMillisecond);

// One snapshot of 100,000 series x 60 points as the dispatcher handles it
// once a minute: buildSeries, every group through queuePending, then every
// unit of the backlog packed. Counters: the peak heap held above what was
// held before (the matrix), and the time against packing the same series
// alone (the series bodies made straight from ready groups) in the same
// iteration, with that packing's own peak above the ready groups.
void BM_SnapshotThroughBacklog(benchmark::State& state) {
  rdz::log::SetLevel(rdz::log::kWarn);
  const auto m = makeMatrix(100'000, 60);
  auto client = rdz::api::NewClient("bench");
  rdz::delivery::AggregatorBacklog backlog(5, 7);
  rdz::delivery::Archive archive(rdz::delivery::DumpSettings{});
  rdz::delivery::DispatcherOptions o;
  o.backlog = &backlog;
  o.limit = &kLimit;
  o.metrics = client->Metrics;
  o.archive = &archive;
  rdz::delivery::Dispatcher d(o);
  double peakMB = 0, packPeakMB = 0, snapshotSecs = 0, aloneSecs = 0;
  size_t units = 0, bytes = 0;
  for (auto _ : state) {
    const int64_t before = gHeld.load();
    gPeak = before;
    auto t0 = std::chrono::steady_clock::now();
    rdz::delivery::Pending pending;
    for (auto& g : rdz::delivery::buildSeries(m, kLimit)) d.queuePending(std::move(g), pending);
    bytes = 0;
    for (auto& u : pending) {
      if (auto err = u.Pack([&](const auto& l) { return client->Metrics.GetSeriesCompressed(l); }); !err.ok()) {
        state.SkipWithError(err->message().c_str());
        return;
      }
      bytes += u.GetPacked().size();
    }
    auto t1 = std::chrono::steady_clock::now();
    peakMB = double(gPeak.load() - before) / 1e6;
    units = pending.size();

    state.PauseTiming();
    pending.clear();
    auto groups = rdz::delivery::buildSeries(m, kLimit);
    const int64_t beforePack = gHeld.load();
    gPeak = beforePack;
    auto t2 = std::chrono::steady_clock::now();
    for (const auto& g : groups) benchmark::DoNotOptimize(client->Metrics.GetSeriesCompressed(g));
    auto t3 = std::chrono::steady_clock::now();
    packPeakMB = double(gPeak.load() - beforePack) / 1e6;
    groups.clear();
    snapshotSecs += std::chrono::duration<double>(t1 - t0).count();
    aloneSecs += std::chrono::duration<double>(t3 - t2).count();
    state.ResumeTiming();
  }
  state.counters["peak_extra_MB"] = peakMB;
  state.counters["pack_alone_peak_MB"] = packPeakMB;
  state.counters["pack_alone_ms"] = 1000 * aloneSecs / double(state.iterations());
  state.counters["ratio_to_pack_alone"] = snapshotSecs / aloneSecs;
  state.counters["units"] = double(units);
  state.counters["packed_bytes"] = double(bytes);
}
BENCHMARK(BM_SnapshotThroughBacklog)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 query series: 2,000 IDs x 5 dimensions x 10 hosts, max 100.
void BM_FilterTop(benchmark::State& state) {
  ObservationMatrix m;
  const char* dims[] = {"time", "count", "rows.sent", "rows.examined", "errors"};
  for (int i = 0; i < 100'000; ++i) {
    int id = i % 2000, dim = (i / 2000) % 5, host = i / 10'000;
    std::string name = "host.queries.d" + std::to_string(id % 7) + ".Q" + std::to_string(id * 7919) + "." + dims[dim];
    m.Set(ObservationKey(2000 + host, name), 'c', {{1.0 + (id * 31 % 1000), kMinute}});
  }
  const auto& tree = rdz::query::categoryTree();
  for (auto _ : state) {
    auto keys = rdz::query::FilterTop(m, tree, 100);
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_FilterTop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
