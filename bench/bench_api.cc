// The series body: writing JSON, compressing it, the whole
// GetSeriesCompressed, and UncompressSeries, on 100,000 series of 60 points.
//
// Compare BM_GetSeriesCompressed with BM_CompressOnly at the same level: the
// difference is what the JSON writing costs on top of compression.
#include <benchmark/benchmark.h>

#include "api/client.h"
#include "base/gzip.h"

namespace {

using rdz::api::HostMetrics;

constexpr int kHosts = 100;
constexpr int kSeriesPerHost = 1000;  // 100,000 series
constexpr uint32_t kPoints = 60;

const std::vector<HostMetrics>& series() {
  static const std::vector<HostMetrics> list = [] {
    std::vector<HostMetrics> l;
    uint64_t rng = 88172645463325252ull;
    auto next = [&] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      return rng;
    };
    for (int h = 0; h < kHosts; ++h) {
      HostMetrics hm{1000000 + static_cast<uint64_t>(h), {}};
      hm.Metrics.reserve(kSeriesPerHost);
      for (int s = 0; s < kSeriesPerHost; ++s) {
        rdz::api::MetricSeries ms{
            "agents.host.metric_group_" + std::to_string(s % 50) + ".series_" + std::to_string(s), 1765800000, {}};
        ms.Points.reserve(kPoints);
        for (uint32_t x = 0; x < kPoints; ++x) {
          uint64_t r = next();
          // Gauges (whole numbers) and rates (fractions), as the daemon sends.
          double y = (s % 3 == 0) ? static_cast<double>(r % 100000) : static_cast<double>(r % 1000000) / 60.0;
          ms.Points.push_back({x, y});
        }
        hm.Metrics.push_back(std::move(ms));
      }
      l.push_back(std::move(hm));
    }
    return l;
  }();
  return list;
}

std::string json() {
  auto r = rdz::api::ToJson(series());
  return r ? *r : std::string();
}

std::shared_ptr<rdz::api::Client> client(int level) {
  static auto c = rdz::api::NewClient("bench");
  c->SetCompressionLevel(level);
  return c;
}

// The series body's JSON, as GetSeriesCompressed writes it.
void BM_WriteSeriesJson(benchmark::State& state) {
  const auto& list = series();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    auto err = rdz::api::AppendSeriesJson(out, list);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteSeriesJson)->Unit(benchmark::kMillisecond);

// The same into one buffer kept across iterations: the writer's own speed,
// without the kernel zeroing the fresh pages of a new 150 MB buffer (which
// BM_WriteSeriesJson pays, as every packing does).
void BM_WriteSeriesJsonReused(benchmark::State& state) {
  const auto& list = series();
  std::size_t size = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto err = rdz::api::AppendSeriesJson(out, list);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteSeriesJsonReused)->Unit(benchmark::kMillisecond);

// The same JSON through the general streaming writer.
void BM_WriteJson(benchmark::State& state) {
  const auto& list = series();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    rdz::base::JsonWriter w(out);
    rdz::api::WriteJson(w, list);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

void BM_CompressOnly(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const std::string j = json();
  std::size_t size = 0;
  for (auto _ : state) {
    auto z = rdz::base::GzipCompress(j, level);
    size = z->size();
    benchmark::DoNotOptimize(z->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(j.size()) * state.iterations());
  state.counters["compressed_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CompressOnly)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetSeriesCompressed(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  auto c = client(level);
  const std::size_t jsonSize = json().size();
  std::size_t size = 0;
  for (auto _ : state) {
    auto z = c->Metrics.GetSeriesCompressed(series());
    size = z->size();
    benchmark::DoNotOptimize(z->data());
  }
  // Bytes processed are JSON bytes produced (and compressed).
  state.SetBytesProcessed(static_cast<int64_t>(jsonSize) * state.iterations());
  state.counters["compressed_bytes"] = static_cast<double>(size);
  state.counters["json_bytes"] = static_cast<double>(jsonSize);
}
BENCHMARK(BM_GetSeriesCompressed)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UncompressSeries(benchmark::State& state) {
  auto c = client(-1);
  const std::string body = *c->Metrics.GetSeriesCompressed(series());
  for (auto _ : state) {
    auto back = c->Metrics.UncompressSeries(body);
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(json().size()) * state.iterations());
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_UncompressSeries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
