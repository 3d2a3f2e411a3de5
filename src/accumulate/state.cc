// Save and Load of the aggregator's state.
//
// Decompressed, a state is (all integers little-endian):
//   magic "RDZSTATE", version u8 (1), series count u64,
//   per series: host u64, name length u32, name, type u8,
//               flags u8 (1: counter, 2: deriver), last seen u32,
//               last flushed u32,
//               [counter total f64, its deriver's value f64 and second u32],
//               [deriver value f64, second u32],
//               point count u32, points (value f64, second u32) in time order,
//   LastFlush u32, SeenDelayed u8.
// Each series is written once with everything the accumulator keeps for it,
// so the per-key tables of the state read back exactly as they were saved.
// The reader checks every count against the bytes that are left before it
// allocates anything, so a damaged file fails instead of exhausting memory.

#include <chrono>
#include <cstring>

#include "accumulate/aggregator.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/gzip.h"

namespace rdz::accumulate {

namespace {

constexpr std::string_view kMagic = "RDZSTATE";
constexpr uint8_t kVersion = 1;
constexpr uint8_t kHasCounter = 1;
constexpr uint8_t kHasDeriver = 2;
constexpr size_t kPointBytes = 8 + 4;
// host, name length, type, flags, last seen, last flushed, point count.
constexpr size_t kMinSeriesBytes = 8 + 4 + 1 + 1 + 4 + 4 + 4;

template <class U>
void putLE(std::string& out, U v) {
  char b[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, sizeof b);
}
void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void putF64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  putLE(out, bits);
}

// Reads fixed-width fields from a byte string; every read fails cleanly
// (returns false) when too few bytes are left.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  size_t Remaining() const { return in_.size(); }

  bool U8(uint8_t& v) { return le(v); }
  bool U32(uint32_t& v) { return le(v); }
  bool U64(uint64_t& v) { return le(v); }
  bool F64(double& v) {
    uint64_t bits;
    if (!le(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool Bytes(size_t n, std::string_view& v) {
    if (n > in_.size()) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }

 private:
  template <class U>
  bool le(U& v) {
    if (in_.size() < sizeof(U)) return false;
    U r = 0;
    for (size_t i = 0; i < sizeof(U); ++i) r |= static_cast<U>(static_cast<unsigned char>(in_[i])) << (8 * i);
    v = r;
    in_.remove_prefix(sizeof(U));
    return true;
  }
  std::string_view in_;
};

Error truncated() { return Error("state: truncated record"); }

struct Decoded {
  SeriesTable series;
  Ts lastFlush = 0;
  bool seenDelayed = false;
};

Result<Decoded> decode(std::string_view raw) {
  Reader r(raw);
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
    uint64_t host = 0;
    uint32_t nameLen = 0, npoints = 0;
    std::string_view name;
    uint8_t type = 0, flags = 0;
    SeriesState s;
    if (!r.U64(host) || !r.U32(nameLen) || !r.Bytes(nameLen, name) || !r.U8(type) || !r.U8(flags) ||
        !r.U32(s.LastSeen) || !r.U32(s.LastFlushed)) {
      return Err(truncated());
    }
    if ((flags & ~(kHasCounter | kHasDeriver)) != 0) return Err(base::Sprintf("state: invalid series flags %d", flags));
    if (flags & kHasCounter) {
      double total = 0, prevVal = 0;
      Ts prevTs = 0;
      if (!r.F64(total) || !r.F64(prevVal) || !r.U32(prevTs)) return Err(truncated());
      s.HasCounter = true;
      s.Counter = telemetry::Counter(total, telemetry::Deriver(prevVal, prevTs));
    }
    if (flags & kHasDeriver) {
      double prevVal = 0;
      Ts prevTs = 0;
      if (!r.F64(prevVal) || !r.U32(prevTs)) return Err(truncated());
      s.HasDeriver = true;
      s.Deriver = telemetry::Deriver(prevVal, prevTs);
    }
    if (!r.U32(npoints)) return Err(truncated());
    if (npoints > r.Remaining() / kPointBytes) return Err("state: point count exceeds record length");
    s.Vector = ObservationVector(host, std::string(name), type);
    for (uint32_t p = 0; p < npoints; ++p) {
      DataPoint pt;
      r.F64(pt.Value);
      r.U32(pt.Timestamp);
      if (p > 0 && !(s.Vector.Points().back().Timestamp < pt.Timestamp)) {
        return Err("state: points out of order");
      }
      s.Vector.AddDataPoint(pt.Value, pt.Timestamp);  // appends: the order was checked
    }
    auto [it, inserted] = d.series.try_emplace(ObservationKey(host, std::string(name)), std::move(s));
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
  size_t size = kMagic.size() + 1 + 8 + 4 + 1;
  for (const auto& [key, s] : series_) size += kMinSeriesBytes + key.Name.size() + 20 + 12 + s.Vector.Len() * kPointBytes;
  std::string raw;
  raw.reserve(size);
  raw.append(kMagic);
  putU8(raw, kVersion);
  putLE<uint64_t>(raw, series_.size());
  for (const auto& [key, s] : series_) {
    if (key.Name.size() > UINT32_MAX || s.Vector.Len() > UINT32_MAX) return Err("state: series too large to save");
    putLE<uint64_t>(raw, key.Host);
    putLE<uint32_t>(raw, static_cast<uint32_t>(key.Name.size()));
    raw.append(key.Name);
    putU8(raw, s.Vector.Type);
    putU8(raw, static_cast<uint8_t>((s.HasCounter ? kHasCounter : 0) | (s.HasDeriver ? kHasDeriver : 0)));
    putLE<uint32_t>(raw, s.LastSeen);
    putLE<uint32_t>(raw, s.LastFlushed);
    if (s.HasCounter) {
      putF64(raw, s.Counter.Value());
      putF64(raw, s.Counter.deriver().PrevVal());
      putLE<uint32_t>(raw, s.Counter.deriver().PrevTs());
    }
    if (s.HasDeriver) {
      putF64(raw, s.Deriver.PrevVal());
      putLE<uint32_t>(raw, s.Deriver.PrevTs());
    }
    putLE<uint32_t>(raw, static_cast<uint32_t>(s.Vector.Len()));
    for (const DataPoint& p : s.Vector.Points()) {
      putF64(raw, p.Value);
      putLE<uint32_t>(raw, p.Timestamp);
    }
  }
  putLE<uint32_t>(raw, lastFlush_);
  putU8(raw, seenDelayed_ ? 1 : 0);
  return base::GzipCompress(raw, -1);
}

Status Aggregator::Load(std::string_view gzipped, size_t maxBytes) {
  auto raw = base::GzipDecompress(gzipped, maxBytes);
  if (!raw) return raw.error();
  auto d = decode(*raw);
  if (!d) return d.error();

  const Ts now = wallNow();
  if (d->lastFlush > now) {
    return Error(base::Sprintf("LastFlush in the future %s", FormatDuration(std::chrono::seconds(Ts(d->lastFlush - now)))));
  }
  if (d->lastFlush < now - StateTooOldInterval) {
    return Error(base::Sprintf("LastFlush is too old %s", FormatDuration(std::chrono::seconds(Ts(now - d->lastFlush)))));
  }
  // A state of gauges only, or without derivatives, is still a good state;
  // only one without any series is refused.
  if (d->series.empty()) return Error("invalid state");

  series_ = std::move(d->series);
  countHosts();
  lastFlush_ = d->lastFlush;
  seenDelayed_ = d->seenDelayed;
  return std::nullopt;
}

}  // namespace rdz::accumulate
