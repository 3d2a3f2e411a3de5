// Series building, packing and the top-N query filter at snapshot sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "api/client.h"
#include "delivery/series.h"
#include "delivery/workunit.h"
#include "query/top_filter.h"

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
// the packed size.
void BM_PackGroups(benchmark::State& state) {
  auto groups = rdz::delivery::buildSeries(makeMatrix(100'000, 60), kLimit);
  auto client = rdz::api::NewClient("bench");
  auto packer = [&](const auto& list) { return client->Metrics.GetSeriesCompressed(list); };
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& g : groups) {
      auto unit = rdz::delivery::NewPendingUnit(g);
      if (auto err = unit.Pack(packer)) {
        state.SkipWithError(err->message().c_str());
        return;
      }
      bytes += unit.GetPacked().size();
    }
  }
  state.counters["packed_bytes"] = static_cast<double>(bytes);
  state.counters["groups"] = static_cast<double>(groups.size());
}
BENCHMARK(BM_PackGroups)->Unit(benchmark::kMillisecond);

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
