/*
 * Points enter a vector through AddDataPoint, or through SumDataPoint, which looks the second up
 * and falls back to AddDataPoint when it is absent. Both keep points_ strictly ascending, which
 * the early exit of the lookup and the order check of the decoder rely on. Encoding runs from
 * MarshalBinary through AppendBinary, which checks sizes and makes room, to EncodeBinary, which
 * does the raw stores. UnmarshalBinary reads the same layout into locals and assigns the fields
 * last. The matrix keeps points and types in two maps whose mutators hold the key sets equal.
 */
#include "telemetry/vector.h"

#include <cstring>

#include "base/format.h"
#include "base/panic.h"
#include "telemetry/record.h"

namespace rdz::telemetry {

namespace {
constexpr uint8_t kVectorTag = 'V';
}  // namespace

// Must run before the insertion it makes room for. With a cap of 68 the requests go 4, 8, 16, 32,
// 64, 68, where plain doubling would reach 128. At or past the cap, or with growTo_ 0, it does
// nothing and the vector grows by itself.
void ObservationVector::growIfFull() {
  const size_t cap = points_.capacity();
  if (points_.size() == cap && cap < growTo_) points_.reserve(std::min<size_t>(growTo_, std::max<size_t>(4, 2 * cap)));
}

// A point newer than the last is appended without a search; others scan from the oldest end for
// the first second not before ts. The comparison is plain unsigned, so second 5 added after
// 0xFFFFFFFF goes to the front.
void ObservationVector::AddDataPoint(double value, Ts ts) {
  if (points_.empty() || points_.back().Timestamp < ts) {
    growIfFull();
    points_.push_back(DataPoint{value, ts});
    return;
  }
  for (auto it = points_.begin(); it != points_.end(); ++it) {
    if (it->Timestamp < ts) continue;
    if (it->Timestamp == ts) {
      it->Value = value;
    } else {
      // The position is kept as an index because growIfFull may reallocate, which would invalidate
      // the iterator.
      const size_t at = static_cast<size_t>(it - points_.begin());
      growIfFull();
      points_.insert(points_.begin() + static_cast<std::ptrdiff_t>(at), DataPoint{value, ts});
    }
    return;
  }
  // Not reached: the last point is at or after ts here, so the loop returns there at the latest.
  throw Panic("could not find insertion point");
}

int ObservationVector::indexOfTimestamp(Ts ts) const {
  for (size_t i = points_.size(); i-- > 0;) {
    if (points_[i].Timestamp == ts) return static_cast<int>(i);
    // The points before this one are older still. Looking for 25 among 10, 20, 30 ends at 20.
    if (points_[i].Timestamp < ts) break;
  }
  return -1;
}

void ObservationVector::SumDataPoint(double value, Ts ts) {
  int i = indexOfTimestamp(ts);
  if (i < 0) {
    AddDataPoint(value, ts);
  } else {
    points_[static_cast<size_t>(i)].Value += value;
  }
}

double ObservationVector::Sum() const {
  double s = 0;
  for (const auto& p : points_) s += p.Value;
  return s;
}

std::string ObservationVector::String() const {
  // Sprintf prints the unsigned host, index and timestamp as unsigned.
  std::string out = Sprintf("Host %d, Name %s, Type %c\n", Host, Name, static_cast<char>(Type));
  for (size_t i = 0; i < points_.size(); ++i) {
    out += Sprintf("   %3d %d = %f\n", i, points_[i].Timestamp, points_[i].Value);
  }
  return out;
}

void ObservationVector::DropFront(size_t n) {
  if (n >= points_.size()) {
    points_.clear();
    return;
  }
  points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Record: tag, host u64, type u8, name length u32, name, count u32, then
// count times (value f64, timestamp u32).
Result<std::string> ObservationVector::MarshalBinary() const {
  std::string out;
  if (auto err = AppendBinary(out); !err.ok()) return Err(*err);
  return out;
}

Status ObservationVector::AppendBinary(std::string& out) const {
  if (!Encodable()) return Error("ObservationVector: too large to encode");
  const size_t at = out.size();
  // The size must match what EncodeBinary stores, byte for byte, as it writes through a bare
  // pointer. A three-byte name and two points take 18 + 3 + 24 = 45 bytes.
  out.resize(at + BinarySize());
  EncodeBinary(out.data() + at);
  return OkStatus();
}

char* ObservationVector::EncodeBinary(char* dst) const {
  *dst++ = static_cast<char>(kVectorTag);
  dst = record::StoreLE(dst, Host);
  *dst++ = static_cast<char>(Type);
  dst = record::StoreLE(dst, static_cast<uint32_t>(Name.size()));
  // Copied by length, so a name may contain zero bytes.
  std::memcpy(dst, Name.data(), Name.size());
  dst += Name.size();
  dst = record::StoreLE(dst, static_cast<uint32_t>(points_.size()));
  // The points are the bulk of a saved state: two plain stores each.
  for (const auto& p : points_) {
    dst = record::StoreF64(dst, p.Value);
    dst = record::StoreLE(dst, p.Timestamp);
  }
  return dst;
}

Status ObservationVector::UnmarshalBinary(std::string_view data) {
  record::Reader r(data);
  uint8_t tag = 0, type = 0;
  uint64_t host = 0;
  uint32_t nameLen = 0, count = 0;
  std::string_view name;
  if (!r.U8(tag) || tag != kVectorTag) return Error("ObservationVector: not a vector record");
  if (!r.U64(host) || !r.U8(type) || !r.U32(nameLen) || !r.Bytes(nameLen, name) || !r.U32(count)) {
    return Error("ObservationVector: truncated record");
  }
  // The count is checked against the bytes present before anything is
  // allocated, so a hostile count cannot reserve unbounded memory.
  if (r.Remaining() != static_cast<size_t>(count) * kPointBytes) {
    return Error("ObservationVector: point count does not match record length");
  }
  std::vector<DataPoint> points;
  points.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    DataPoint p;
    // The results need no check: the length test above has shown that 12 bytes are there for each
    // point.
    r.F64(p.Value);
    r.U32(p.Timestamp);
    // Strict, so a repeated second is refused as well as a step back.
    if (!points.empty() && !(points.back().Timestamp < p.Timestamp)) {
      return Error("ObservationVector: points out of order");
    }
    points.push_back(p);
  }
  // Fields change from here on, after the last error return. growTo_ is not in the record and
  // keeps its value.
  Host = host;
  Name.assign(name);
  Type = type;
  points_ = std::move(points);
  return OkStatus();
}

void ObservationMatrix::Append(const ObservationKey& key, uint8_t type, DataPoint p) {
  auto [it, inserted] = values_.try_emplace(key);
  it->second.push_back(p);
  // The first point of a key decides its type; later calls leave it alone, unlike Set, which
  // overwrites it.
  if (inserted) types_[key] = type;
}

void ObservationMatrix::Set(const ObservationKey& key, uint8_t type, std::vector<DataPoint> points) {
  values_[key] = std::move(points);
  types_[key] = type;
}

void ObservationMatrix::Erase(const ObservationKey& key) {
  values_.erase(key);
  types_.erase(key);
}

// The pointer leads into values_, so erasing the key leaves it dangling.
const std::vector<DataPoint>* ObservationMatrix::Points(ObservationKeyView key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<uint8_t> ObservationMatrix::TypeOf(ObservationKeyView key) const {
  auto it = types_.find(key);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

// The keys are copies, so a caller may erase entries while walking the list.
std::vector<ObservationKey> ObservationMatrix::GetObservationKeys() const {
  std::vector<ObservationKey> keys;
  keys.reserve(values_.size());
  for (const auto& kv : values_) keys.push_back(kv.first);
  return keys;
}

}  // namespace rdz::telemetry
