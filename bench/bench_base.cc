// Throughput of the base library's hot paths: the JSON writer on a series
// body, and gzip at the levels the daemon uses.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/gzip.h"
#include "base/json_writer.h"

#include <nlohmann/json.hpp>

namespace rdz::base {
namespace {

// A series body like the sender packs: hosts, each with metrics of one
// minute of points.
void writeSeries(std::string& out, int hosts, int metrics, int points) {
  // A fixed seed makes each call with the same sizes produce the same body, so the writer and gzip
  // benchmarks work on identical input from run to run.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> val(0, 1000);
  JsonWriter w(out);
  w.BeginArray();
  for (int h = 0; h < hosts; ++h) {
    w.BeginObject().Key("host").Uint(1000000 + static_cast<uint64_t>(h)).Key("metrics").BeginArray();
    for (int m = 0; m < metrics; ++m) {
      w.BeginObject()
          .Key("name").String("app.requests.latency_p99.endpoint_" + std::to_string(m))
          .Key("startts").Uint(1765800000)
          .Key("points").BeginArray();
      for (int p = 0; p < points; ++p) {
        // Whole and fractional numbers are mixed: p = 0, 3, 6 and so on give p itself, the rest a
        // random value. With 60 points that is 20 whole and 40 random per metric.
        w.BeginObject().Key("X").Uint(static_cast<uint64_t>(p)).Key("Y").Double(p % 3 ? val(rng) : p).EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
}

void BM_JsonWriterSeries(benchmark::State& state) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first iteration the cost of growing the buffer
    // drops out of the timing.
    out.clear();
    // 4 hosts x 50 metrics x 60 points is 12,000 points; BM_DomDumpSeries has to use the same
    // sizes to stay comparable.
    writeSeries(out, 4, 50, 60);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // bytes is already summed over the iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWriterSeries);

// Baseline: the same document built as a DOM and dumped.
void BM_DomDumpSeries(benchmark::State& state) {
  // Seeded once, outside the loop, so the values go on changing between iterations, while
  // writeSeries starts over on each call.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> val(0, 1000);
  size_t bytes = 0;
  for (auto _ : state) {
    // ordered_json keeps keys in insertion order, as the writer does; plain json would sort them.
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (int h = 0; h < 4; ++h) {
      nlohmann::ordered_json host;
      host["host"] = 1000000 + h;
      // The reference points into host, whose keys sit in a vector: adding another key to host
      // while metrics is in use could leave it dangling.
      auto& metrics = host["metrics"] = nlohmann::ordered_json::array();
      for (int m = 0; m < 50; ++m) {
        nlohmann::ordered_json series;
        series["name"] = "app.requests.latency_p99.endpoint_" + std::to_string(m);
        series["startts"] = 1765800000;
        auto& points = series["points"] = nlohmann::ordered_json::array();
        for (int p = 0; p < 60; ++p) {
          points.push_back({{"X", p}, {"Y", p % 3 ? val(rng) : p}});
        }
        metrics.push_back(std::move(series));
      }
      doc.push_back(std::move(host));
    }
    std::string out = doc.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DomDumpSeries);

void BM_JsonWriterStrings(benchmark::State& state) {
  std::string out;
  // The quotes force escaping, and the last two bytes are one UTF-8 character outside ASCII.
  const std::string name = "some.dotted.metric_name.with_parts.and \"quotes\" <tags> \xc3\xa9";
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    JsonWriter w(out);
    w.BeginArray();
    for (int i = 0; i < 1000; ++i) w.String(name);
    w.EndArray();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWriterStrings);

void BM_GzipCompress(benchmark::State& state) {
  std::string body;
  writeSeries(body, 4, 50, 60);
  std::string out;
  for (auto _ : state) {
    (void)GzipCompressTo(body, static_cast<int>(state.range(0)), out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts uncompressed bytes, which keeps the levels comparable with each other and
  // with BM_GzipDecompress.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_GzipCompress)->Arg(1)->Arg(6)->Arg(9);

void BM_GzipDecompress(benchmark::State& state) {
  std::string body;
  writeSeries(body, 4, 50, 60);
  const std::string z = GzipCompress(body, 6).value();
  for (auto _ : state) {
    auto r = GzipDecompress(z, 64 << 20);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GzipDecompress);

}  // namespace
}  // namespace rdz::base

BENCHMARK_MAIN();
