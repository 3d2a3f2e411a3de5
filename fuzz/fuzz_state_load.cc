// Feeds arbitrary bytes to the aggregator's state loader. The first byte
// chooses the form: even, the rest is taken as the file's bytes; odd, the
// rest is wrapped in a valid gzip member first, so that the fuzzer reaches
// the state record decoder. A state that loads must then flush, save and
// load again to the same series.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accumulate/aggregator.h"
#include "base/gzip.h"
#include "testkit/fake_clock_testing.h"

namespace {

// Seeds hold states flushed at this second.
constexpr rdz::telemetry::Ts kNow = 1'700'000'460;
constexpr size_t kLimit = 16 << 20;

// Bit-exact equality of two states (values may be NaN).
bool sameSeries(const rdz::accumulate::SeriesTable& a, const rdz::accumulate::SeriesTable& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, s] : a) {
    auto it = b.find(key);
    if (it == b.end()) return false;
    const auto& t = it->second;
    if (s.HasCounter != t.HasCounter || s.HasDeriver != t.HasDeriver || s.LastSeen != t.LastSeen ||
        s.LastFlushed != t.LastFlushed || *s.Vector.MarshalBinary() != *t.Vector.MarshalBinary() ||
        *s.Counter.MarshalBinary() != *t.Counter.MarshalBinary() ||
        *s.Deriver.MarshalBinary() != *t.Deriver.MarshalBinary()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string wrapped;
  if (data[0] & 1) {
    auto z = rdz::base::GzipCompress(in, 1);
    if (!z) std::abort();
    wrapped = std::move(*z);
    in = wrapped;
  }

  rdz::log::NopLogger nop;
  auto clock = std::make_shared<rdz::testkit::FakeClock>(rdz::base::WallTime(std::chrono::seconds(kNow)));
  rdz::accumulate::Aggregator a(nop, clock);
  if (!a.Load(in, kLimit).ok()) return 0;

  auto saved = a.Save();
  if (!saved) std::abort();
  rdz::accumulate::Aggregator b(nop, clock);
  if (!b.Load(*saved, kLimit).ok() || !sameSeries(a.Series(), b.Series())) std::abort();

  a.Add(std::vector<rdz::telemetry::Observation>{{0, "x", 1, 'c', kNow, 0}}, 1);
  a.Snapshot(kNow + 60);
  a.Snapshot(kNow + 3600);
  return 0;
}
