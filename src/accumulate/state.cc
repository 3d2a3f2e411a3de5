// Save and Load of the aggregator's state.
//
// Decompressed, a state is (integers little-endian, see telemetry/record.h):
//   magic "RDZSTATE", version u8 (2), series count u64,
//   per series: last seen u32, last flushed u32, and three records, each
//               preceded by its length (u32): the series' ObservationVector
//               record (host, name, type, points), its Counter record and
//               its Deriver record, the last two of length 0 when the series
//               has none,
//   LastFlush u32, SeenDelayed u8.
// Each series is written once with everything the accumulator keeps for it,
// so the per-key tables of the state read back exactly as they were saved;
// the key of a series is the host and name of its vector. The records are
// those of the telemetry types, decoded by their own UnmarshalBinary. The
// reader checks every count and length against the bytes that are left
// before it allocates anything, so a damaged file fails instead of
// exhausting memory.

#include <chrono>

#include "accumulate/aggregator.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/gzip.h"
#include "telemetry/record.h"

namespace rdz::accumulate {

namespace {

namespace record = telemetry::record;

constexpr std::string_view kMagic = "RDZSTATE";
constexpr uint8_t kVersion = 2;
// last seen, last flushed and the three record lengths.
constexpr size_t kMinSeriesBytes = 4 + 4 + 3 * 4;

Error truncated() { return Error("state: truncated record"); }

struct Decoded {
  SeriesTable series;
  Ts lastFlush = 0;
  bool seenDelayed = false;
};

Result<Decoded> decode(std::string_view raw) {
  record::Reader r(raw);
  std::string_view magic;
  uint8_t version = 0;
  uint64_t count = 0;
  if (!r.Bytes(kMagic.size(), magic) || magic != kMagic) return Err("state: not a state record");
  if (!r.U8(version)) return Err(truncated());
  if (version != kVersion) return Err(base::Sprintf("state: unsupported version %d", version));
  if (!r.U64(count)) return Err(truncated());
  if (count > r.Remaining() / kMinSeriesBytes) return Err("state: series count exceeds record length");

  Decoded d;
  d.series.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    SeriesState s;
    std::string_view vec, counter, deriver;
    if (!r.U32(s.LastSeen) || !r.U32(s.LastFlushed) || !r.Prefixed(vec) || !r.Prefixed(counter) ||
        !r.Prefixed(deriver)) {
      return Err(truncated());
    }
    if (auto err = s.Vector.UnmarshalBinary(vec); !err.ok()) return Err(err->Wrap("state"));
    if (!counter.empty()) {
      if (auto err = s.Counter.UnmarshalBinary(counter); !err.ok()) return Err(err->Wrap("state"));
      s.HasCounter = true;
    }
    if (!deriver.empty()) {
      if (auto err = s.Deriver.UnmarshalBinary(deriver); !err.ok()) return Err(err->Wrap("state"));
      s.HasDeriver = true;
    }
    ObservationKey key(s.Vector.Host, s.Vector.Name);
    auto [it, inserted] = d.series.try_emplace(std::move(key), std::move(s));
    if (!inserted) return Err("state: duplicate series");
  }
  uint8_t seen = 0;
  if (!r.U32(d.lastFlush) || !r.U8(seen)) return Err(truncated());
  if (seen > 1) return Err("state: invalid SeenDelayed");
  d.seenDelayed = seen == 1;
  if (r.Remaining() != 0) return Err("state: trailing bytes after record");
  return d;
}

}  // namespace

Result<std::string> Aggregator::Save() const {
  std::string raw;
  if (auto err = SaveRecord(raw); !err.ok()) return Err(*err);
  return CompressRecord(raw, -1);
}

Result<std::string> Aggregator::CompressRecord(std::string_view record, int level) {
  return base::GzipCompress(record, level);
}

Status Aggregator::SaveRecord(std::string& raw) const {
  raw.clear();
  // Roughly the size of the record: the points and names, and a few dozen
  // bytes of fixed fields per series.
  size_t size = kMagic.size() + 1 + 8 + 4 + 1;
  for (const auto& [key, s] : series_) size += 64 + key.Name.size() + s.Vector.Len() * (8 + 4);
  raw.reserve(size);
  raw.append(kMagic);
  record::PutU8(raw, kVersion);
  record::PutU64(raw, series_.size());
  for (const auto& [key, s] : series_) {
    record::PutU32(raw, s.LastSeen);
    record::PutU32(raw, s.LastFlushed);
    size_t at = record::BeginLength(raw);
    if (auto err = s.Vector.AppendBinary(raw); !err.ok()) return err->Wrap("state");
    if (!record::EndLength(raw, at)) return Error("state: series too large to save");
    at = record::BeginLength(raw);
    if (s.HasCounter) s.Counter.AppendBinary(raw);
    record::EndLength(raw, at);
    at = record::BeginLength(raw);
    if (s.HasDeriver) s.Deriver.AppendBinary(raw);
    record::EndLength(raw, at);
  }
  record::PutU32(raw, lastFlush_);
  record::PutU8(raw, seenDelayed_ ? 1 : 0);
  return OkStatus();
}

Status Aggregator::Load(std::string_view gzipped, size_t maxBytes) {
  auto raw = base::GzipDecompress(gzipped, maxBytes);
  if (!raw) return raw.error();
  auto d = decode(*raw);
  if (!d) return d.error();

  const Ts now = wallNow();
  // A state saved before its first flush (a restart within the first
  // minute of a run) holds points that were never sent: its age is that of
  // its newest observation instead.
  Ts saved = d->lastFlush;
  if (saved == 0) {
    for (const auto& [key, s] : d->series) saved = std::max(saved, s.LastSeen);
    if (saved > now) saved = now;
  }
  if (d->lastFlush > now) {
    return Error(
        base::Sprintf("LastFlush in the future %s", FormatDuration(std::chrono::seconds(Ts(d->lastFlush - now)))));
  }
  if (saved < now - StateTooOldInterval) {
    return Error(base::Sprintf("LastFlush is too old %s", FormatDuration(std::chrono::seconds(Ts(now - saved)))));
  }
  // A state of gauges only, or without derivatives, is still a good state;
  // only one without any series is refused.
  if (d->series.empty()) return Error("invalid state");

  series_ = std::move(d->series);
  countHosts();
  lastFlush_ = d->lastFlush;
  seenDelayed_ = d->seenDelayed;
  return OkStatus();
}

}  // namespace rdz::accumulate
