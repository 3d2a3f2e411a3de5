// Benchmarks of the interval accumulator with 100,000 series (names of 30 to
// 60 characters, 1,000 hosts, the four metric types in equal parts):
//   BM_Add            one observation per series per second, in batches of 50
//                     (Arg: the number of series, the first of the 100,000),
//                     in steady state (a flush every minute, not timed);
//                     ns_per_obs is the cost of one observation.
//   BM_Snapshot       the flush of a full minute (60 points per series).
//   BM_Memory         heap memory per series holding a full minute, and
//                     with the extra seconds a series holds at flush time.
//   BM_Save, BM_Load  the state of a full minute through Save/Load; bytes is
//                     the size of the state file.
//   BM_Checkpoint     a checkpoint of a full minute: the longest stretch the
//                     accumulate task spends on it at once, and its CPU time
//                     on the task and on the writer (see below).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accumulate/accumulate_task.h"
#include "accumulate/aggregator.h"
#include "accumulate/checkpoint.h"
#include "accumulate/state_file.h"
#include "base/clock.h"
#include "testkit/fake_clock_testing.h"

namespace rdz::accumulate {
namespace {

constexpr size_t kSeries = 100'000;
constexpr uint64_t kHosts = 1'000;
constexpr size_t kBatch = 50;
constexpr Ts kStart = 1'700'000'400;  // a minute start
constexpr uint8_t kTypes[] = {'c', 'd', 'g', 't'};

// One observation per series; the caller sets Timestamp and Value.
std::vector<Observation> makeSeries() {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<size_t> len(30, 60);
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz_";
  std::vector<Observation> obs(kSeries);
  for (size_t i = 0; i < kSeries; ++i) {
    std::string name = "svc" + std::to_string(i) + ".";
    const size_t n = len(rng);
    while (name.size() < n) {
      name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
      if (name.size() % 9 == 0 && name.size() + 1 < n) name += '.';
    }
    obs[i] = Observation{1 + i % kHosts, std::move(name), 0, kTypes[i % 4], 0, 0};
  }
  return obs;
}

const std::vector<Observation>& series() {
  static const std::vector<Observation> s = makeSeries();
  return s;
}

// The series as batches of kBatch observations, as the accumulate task
// receives them.
std::vector<telemetry::Batch> toBatches(const std::vector<Observation>& obs) {
  std::vector<telemetry::Batch> out;
  for (size_t i = 0; i < obs.size(); i += kBatch) {
    out.emplace_back(obs.begin() + long(i), obs.begin() + long(std::min(obs.size(), i + kBatch)));
  }
  return out;
}

// Adds one observation per series for second t.
void addSecond(Aggregator& a, std::vector<telemetry::Batch>& batches, Ts t) {
  size_t i = 0;
  for (auto& b : batches) {
    for (size_t j = 0; j < b.size(); ++j, ++i) {
      // Derivatives get growing totals; everything else a positive value.
      const double v = b[j].Type == 'd' ? double(t - kStart) * 10 + double(i % 7) : double(1 + (i + t) % 13);
      b.Set(j, v, t);
    }
    a.Add(b, 0);
  }
}

// The benchmarks move a fake clock second by second.
using Clock = std::shared_ptr<testkit::FakeClock>;
Clock clockAt(Ts t) { return std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(t))); }
void setSecond(const Clock& c, Ts t) { c->StepWall(base::WallTime(std::chrono::seconds(t))); }

std::unique_ptr<Aggregator> newAggregator(const Clock& now) {
  static log::NopLogger nop;
  return std::make_unique<Aggregator>(nop, now);
}

// An aggregator holding a full minute [kStart, kStart+60) of every series,
// after a first flush at kStart.
std::unique_ptr<Aggregator> fullMinute(const Clock& now) {
  auto a = newAggregator(now);
  std::vector<telemetry::Batch> obs = toBatches(series());
  setSecond(now, kStart);
  a->Snapshot(kStart);
  for (Ts t = kStart; t < kStart + 60; ++t) {
    setSecond(now, t);
    addSecond(*a, obs, t);
  }
  return a;
}

// Arg: the number of series.
void BM_Add(benchmark::State& state) {
  const size_t nSeries = size_t(state.range(0));
  Clock now = clockAt(kStart);
  auto a = newAggregator(now);
  std::vector<Observation> all = series();
  all.resize(nSeries);
  std::vector<telemetry::Batch> obs = toBatches(all);
  a->Snapshot(kStart);
  Ts t = kStart;
  // Warm up: two minutes, so every vector has its storage.
  for (; t < kStart + 120; ++t) {
    setSecond(now, t);
    addSecond(*a, obs, t);
    if ((t + 1) % 60 == 0) a->Snapshot(t + 1);
  }
  for (auto _ : state) {
    setSecond(now, t);
    addSecond(*a, obs, t);
    ++t;
    if (t % 60 == 0) {
      state.PauseTiming();
      a->Snapshot(t);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(nSeries));
  state.counters["ns_per_obs"] = benchmark::Counter(double(state.iterations()) * double(nSeries),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Add)->Arg(100'000)->Arg(1'000)->Unit(benchmark::kMillisecond)->MinTime(5);

// Where an observation's time goes in BM_Add at 100,000 series: Arg 0 only
// hashes (host, name); Arg 1 also finds the series as Add does (prefetch
// for a chunk of 16, then find); Arg 2 also touches the newest point of
// each series found. BM_Add minus Arg 2 is the point update and the rest.
void BM_AddBreakdown(benchmark::State& state) {
  const int stage = int(state.range(0));
  Clock now = clockAt(kStart);
  auto a = newAggregator(now);
  std::vector<telemetry::Batch> obs = toBatches(series());
  a->Snapshot(kStart);
  for (Ts t = kStart; t < kStart + 30; ++t) {
    setSecond(now, t);
    addSecond(*a, obs, t);
  }
  const SeriesTable& table = a->Series();
  const telemetry::ObservationKeyHash hasher;
  for (auto _ : state) {
    size_t sum = 0;
    for (const auto& b : obs) {
      for (size_t base = 0; base < b.size(); base += 16) {
        const size_t n = std::min<size_t>(16, b.size() - base);
        size_t hashes[16];
        for (size_t i = 0; i < n; ++i) {
          const auto o = b[base + i];
          hashes[i] = hasher(ObservationKeyView{o.Host, o.Name});
          if (stage >= 1) table.prefetch(telemetry::ObservationKeyHashed{o.Host, o.Name, hashes[i]});
        }
        if (stage == 0) {
          for (size_t i = 0; i < n; ++i) sum += hashes[i];
          continue;
        }
        for (size_t i = 0; i < n; ++i) {
          const auto o = b[base + i];
          auto it = table.find(ObservationKeyView{o.Host, o.Name}, hashes[i]);
          if (it == table.end()) continue;
          if (stage >= 2 && !it->second.Vector.Empty()) {
            sum += size_t(it->second.Vector.Points().back().Timestamp);
          } else {
            sum += size_t(it->second.LastSeen);
          }
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_obs"] = benchmark::Counter(double(state.iterations()) * double(kSeries),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddBreakdown)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Snapshot(benchmark::State& state) {
  Clock now = clockAt(0);
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = fullMinute(now);
    state.ResumeTiming();
    auto ms = a->Snapshot(kStart + 60);
    state.PauseTiming();
    for (const auto& m : ms) {
      for (const auto& [k, p] : m.Values()) points += p.size();
    }
    a.reset();
    ms.clear();
    state.ResumeTiming();
  }
  state.counters["points"] = double(points) / double(state.iterations());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// Heap bytes in use (chunk sizes, malloc's own overhead included).
size_t heapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Arg: seconds held per series (60: a full minute; 66: a full minute and
// the seconds that arrive before the flush runs).
void BM_Memory(benchmark::State& state) {
  const Ts seconds = Ts(state.range(0));
  double perSeries = 0;
  for (auto _ : state) {
    std::vector<telemetry::Batch> obs = toBatches(series());
    const size_t before = heapInUse();
    Clock now = clockAt(kStart);
    auto a = newAggregator(now);
    a->Snapshot(kStart);
    for (Ts t = kStart; t < kStart + seconds; ++t) {
      setSecond(now, t);
      addSecond(*a, obs, t);
    }
    perSeries = double(heapInUse() - before) / double(kSeries);
    benchmark::DoNotOptimize(a->Series().size());
  }
  state.counters["bytes_per_series"] = perSeries;
}
BENCHMARK(BM_Memory)->Arg(60)->Arg(66)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Save(benchmark::State& state) {
  Clock now = clockAt(0);
  auto a = fullMinute(now);
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = a->Save();
    bytes = s->size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Load(benchmark::State& state) {
  Clock now = clockAt(0);
  const std::string saved = *fullMinute(now)->Save();
  for (auto _ : state) {
    auto b = newAggregator(now);
    if (Status err = b->Load(saved); !err.ok()) state.SkipWithError(err->message().c_str());
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = double(saved.size());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

// The share of one CPU that a cost of `cpuSeconds` per iteration is at one
// iteration every 10 seconds.
benchmark::Counter pctAt10s(double cpuSeconds) { return benchmark::Counter(cpuSeconds / 10 * 100); }

double threadCpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A temporary directory for the state file, removed at the end.
struct ScratchFile {
  ScratchFile() {
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/aggregator.dat";
  }
  ~ScratchFile() {
    ::unlink(path.c_str());
    ::rmdir(dir);
  }
  char dir[32] = "/tmp/bench_checkpoint.XXXXXX";
  std::string path;
};

// One periodic checkpoint of a full minute as the accumulate task takes it
// (Arg 0: in slices with the fast compressor at level 1, as the task does;
// Arg 1: the same at its level 0; Arg 2: in one go, serialised and then
// compressed whole by the general compressor at level 1, for comparison; Arg 3: only the serialising, in slices, which nothing is made
// of), and written atomically to a temporary directory (fsync included).
// Reports:
//   longest_stretch_ms  the longest time the task spends on it at once
//                       (one slice; the whole build in one go), in wall
//                       time (which includes any time the thread was not
//                       running) and, longest_stretch_cpu_ms, in the
//                       thread's CPU time;
//   build_cpu_ms        the task's CPU for the whole build;
//   write_cpu_ms        the writer's CPU for the write;
//   cpu_ms              both; pct_cpu_at_10s is the share of one CPU at one
//                       checkpoint every 10 seconds;
//   file_bytes          the size of the file.
void BM_Checkpoint(benchmark::State& state) {
  const int mode = int(state.range(0));
  Clock now = clockAt(0);
  auto a = fullMinute(now);
  ScratchFile file;
  CheckpointBuilder builder(mode == 1 ? 0 : kCheckpointLevel);
  double build = 0, write = 0, longest = 0, longestCpu = 0;
  size_t bytes = 0, slices = 0;
  for (auto _ : state) {
    std::string gzipped;
    const double c0 = threadCpuSeconds();
    if (mode == 3) {
      a->BeginRecord();
      std::string raw;
      for (;;) {
        raw.clear();
        const double s0 = threadCpuSeconds();
        auto step = a->ContinueRecord(raw, CheckpointBuilder::kSliceBytes);
        longestCpu = std::max(longestCpu, threadCpuSeconds() - s0);
        ++slices;
        if (!step || *step != Aggregator::RecordStep::kMore) break;
      }
    } else if (mode == 2) {
      const double w0 = wallSeconds();
      const double s0 = threadCpuSeconds();
      std::string record;
      if (Status err = a->SaveRecord(record); !err.ok()) state.SkipWithError(err->message().c_str());
      auto data = Aggregator::CompressRecord(record, kCheckpointLevel);
      if (!data) state.SkipWithError(data.error().message().c_str());
      gzipped = std::move(*data);
      longest = std::max(longest, wallSeconds() - w0);
      longestCpu = std::max(longestCpu, threadCpuSeconds() - s0);
      ++slices;
    } else {
      builder.Begin(*a);
      for (;;) {
        const double w0 = wallSeconds();
        const double s0 = threadCpuSeconds();
        auto step = builder.Step(*a);
        longest = std::max(longest, wallSeconds() - w0);
        longestCpu = std::max(longestCpu, threadCpuSeconds() - s0);
        ++slices;
        if (!step) state.SkipWithError(step.error().message().c_str());
        if (!step || *step != Aggregator::RecordStep::kMore) break;
      }
      gzipped = builder.Take();
    }
    const double c1 = threadCpuSeconds();
    if (auto f = WriteFileAtomically(file.path, gzipped)) state.SkipWithError(f->error.message().c_str());
    const double c2 = threadCpuSeconds();
    build += c1 - c0;
    write += c2 - c1;
    bytes = gzipped.size();
  }
  const double n = double(state.iterations());
  state.counters["longest_stretch_ms"] = longest * 1000;
  state.counters["longest_stretch_cpu_ms"] = longestCpu * 1000;
  state.counters["slices"] = double(slices) / n;
  state.counters["build_cpu_ms"] = build / n * 1000;
  state.counters["write_cpu_ms"] = write / n * 1000;
  state.counters["cpu_ms"] = (build + write) / n * 1000;
  state.counters["pct_cpu_at_10s"] = pctAt10s((build + write) / n);
  state.counters["file_bytes"] = double(bytes);
}
BENCHMARK(BM_Checkpoint)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace rdz::accumulate

BENCHMARK_MAIN();
