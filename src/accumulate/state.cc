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
using telemetry::Counter;
using telemetry::Deriver;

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

// The bytes of one series in the record.
size_t seriesBytes(const SeriesState& s) {
  return 4 + 4 + 4 + s.Vector.BinarySize() + 4 + (s.HasCounter ? Counter::kBinarySize : 0) + 4 +
         (s.HasDeriver ? Deriver::kBinarySize : 0);
}

// Appends one series to the record: sized once and written in place.
Status appendSeries(std::string& raw, const SeriesState& s) {
  const size_t vecBytes = s.Vector.BinarySize();
  if (!s.Vector.Encodable() || vecBytes > UINT32_MAX) return Error("state: series too large to save");
  const size_t at = raw.size();
  raw.resize(at + seriesBytes(s));
  char* p = raw.data() + at;
  p = record::StoreLE(p, s.LastSeen);
  p = record::StoreLE(p, s.LastFlushed);
  p = record::StoreLE(p, static_cast<uint32_t>(vecBytes));
  p = s.Vector.EncodeBinary(p);
  p = record::StoreLE(p, static_cast<uint32_t>(s.HasCounter ? Counter::kBinarySize : 0));
  if (s.HasCounter) p = s.Counter.EncodeBinary(p);
  p = record::StoreLE(p, static_cast<uint32_t>(s.HasDeriver ? Deriver::kBinarySize : 0));
  if (s.HasDeriver) s.Deriver.EncodeBinary(p);
  return OkStatus();
}

// Asks for the memory a series' record is made from, a few series before
// its turn: the names and points lie anywhere on the heap, and waiting for
// each in turn costs more than encoding them.
void prefetchSeries(const SeriesState& s) {
  __builtin_prefetch(s.Vector.Name.data());
  const auto& points = s.Vector.Points();
  const char* p = reinterpret_cast<const char*>(points.data());
  const char* end = reinterpret_cast<const char*>(points.data() + points.size());
  for (; p < end; p += 64) __builtin_prefetch(p);
}
constexpr int kPrefetchAhead = 4;

void appendHeader(std::string& raw, uint64_t count) {
  raw.append(kMagic);
  record::PutU8(raw, kVersion);
  record::PutU64(raw, count);
}

void appendFooter(std::string& raw, Ts lastFlush, bool seenDelayed) {
  record::PutU32(raw, lastFlush);
  record::PutU8(raw, seenDelayed ? 1 : 0);
}

// A series costs more than its bytes: finding it, its name and its points
// are each a wait for memory. A slice's budget counts this much for each.
constexpr size_t kSeriesCost = 256;
// And this much for passing over one already written.
constexpr size_t kSkipCost = 16;
// The fewest new series a record in progress makes room for.
constexpr size_t kMinRecordRoom = 4096;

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
  // Sized once: the series are walked twice, which is cheaper than
  // growing a record as large as the state.
  size_t size = kMagic.size() + 1 + 8 + 4 + 1;
  for (const auto& [key, s] : series_) size += seriesBytes(s);
  raw.clear();
  raw.reserve(size);
  appendHeader(raw, series_.size());
  auto ahead = series_.begin();
  for (int i = 0; i < kPrefetchAhead && ahead != series_.end(); ++i, ++ahead) prefetchSeries(ahead->second);
  for (const auto& [key, s] : series_) {
    if (ahead != series_.end()) prefetchSeries((ahead++)->second);
    if (auto err = appendSeries(raw, s); !err.ok()) return err;
  }
  appendFooter(raw, lastFlush_, seenDelayed_);
  return OkStatus();
}

void Aggregator::BeginRecord() {
  cursor_ = RecordCursor{};
  cursor_.active = true;
  cursor_.mark = ++lastMark_;
  restartRecordWalk();
}

void Aggregator::restartRecordWalk() {
  // The table keeps its series in place for as many inserts as it has
  // room for; it grows now if it would have soon anyway.
  // (No more than the bound on series allows.)
  const size_t room = std::max(kMinRecordRoom, series_.size() / 16);
  const size_t n = std::min(series_.size() + room, std::max(MaxSeries, series_.size()));
  series_.reserve(n);
  cursor_.room = n - series_.size();
  cursor_.inserts = inserts_;
  cursor_.next = series_.begin();
}

std::string Aggregator::RecordHeader() const {
  std::string out;
  appendHeader(out, cursor_.written);
  return out;
}

Result<Aggregator::RecordStep> Aggregator::ContinueRecord(std::string& out, size_t budget) {
  if (!cursor_.active) return RecordStep::kAbandoned;
  if (inserts_ - cursor_.inserts > cursor_.room) {
    // More new series than the table had room for: it may have moved them
    // all. Walk again from the start; the marks tell which are written.
    restartRecordWalk();
  }
  size_t spent = 0;
  auto ahead = cursor_.next;
  for (int i = 0; i < kPrefetchAhead && ahead != series_.end(); ++i, ++ahead) prefetchSeries(ahead->second);
  for (auto& it = cursor_.next; it != series_.end() && spent < budget; ++it) {
    if (ahead != series_.end()) prefetchSeries((ahead++)->second);
    SeriesState& s = it->second;
    if (s.RecordMark == cursor_.mark) {
      spent += kSkipCost;
      continue;
    }
    if (auto err = appendSeries(out, s); !err.ok()) {
      cursor_.active = false;
      return Err(*err);
    }
    s.RecordMark = cursor_.mark;
    ++cursor_.written;
    spent += seriesBytes(s) + kSeriesCost;
  }
  if (cursor_.next != series_.end()) return RecordStep::kMore;
  appendFooter(out, lastFlush_, seenDelayed_);
  cursor_.active = false;
  return RecordStep::kDone;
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

  AbandonRecord();
  series_ = std::move(d->series);
  countHosts();
  lastFlush_ = d->lastFlush;
  seenDelayed_ = d->seenDelayed;
  return OkStatus();
}

}  // namespace rdz::accumulate
