// ObservationVector: the pending one-second points of one series, and
// ObservationMatrix: the points and type letter of every series in one
// flushed snapshot.
//
// A vector belongs to the accumulator and is used by one thread at a time.
// A matrix is filled by the accumulator's flush and then handed over whole;
// after that only its receiver touches it. Neither type locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telemetry/observation.h"

namespace rdz::telemetry {

class ObservationVector {
 public:
  ObservationVector() = default;
  ObservationVector(uint64_t host, std::string name, uint8_t type) : Host(host), Name(std::move(name)), Type(type) {}

  uint64_t Host = 0;
  std::string Name;
  uint8_t Type = 0;

  // Puts the point for second ts in order; replaces the value when the
  // second already has a point.
  void AddDataPoint(double value, Ts ts);
  // Adds value to the point of second ts, creating it when there is none.
  void SumDataPoint(double value, Ts ts);
  // Position of the point of second ts, or -1. Searches from the newest end.
  int indexOfTimestamp(Ts ts) const;
  // Sum of all values, first to last; 0 when empty.
  double Sum() const;
  // "Host %d, Name %s, Type %c\n" and one "   %3d %d = %f\n" per point.
  std::string String() const;

  // The points, sorted by strictly ascending timestamp.
  const std::vector<DataPoint>& Points() const { return points_; }
  size_t Len() const { return points_.size(); }
  // Points the storage holds without growing.
  size_t Capacity() const { return points_.capacity(); }
  bool Empty() const { return points_.empty(); }
  // Caps the storage's growth at n points: a full vector below n grows by
  // doubling (from 4) but never past n, so a series that fills an interval
  // ends with exactly the room it needs, and a sparse one stays small.
  // Beyond n, or with no cap set, the usual doubling applies.
  void GrowUpTo(size_t n) { growTo_ = static_cast<uint16_t>(std::min<size_t>(n, UINT16_MAX)); }
  // Drops the n oldest points (all when n >= Len()), keeping the storage.
  void DropFront(size_t n);

  // Serialises host, name, type and the points.
  Result<std::string> MarshalBinary() const;
  // Appends the MarshalBinary record to out; on error out is unchanged.
  Status AppendBinary(std::string& out) const;
  // The length of the MarshalBinary record, and whether it can be encoded
  // (name and point count within a u32).
  size_t BinarySize() const { return kHeaderBytes + Name.size() + points_.size() * kPointBytes; }
  bool Encodable() const { return Name.size() <= UINT32_MAX && points_.size() <= UINT32_MAX; }
  // Writes the MarshalBinary record of an Encodable vector to dst, which
  // has room for BinarySize() bytes; returns the end of what it wrote.
  char* EncodeBinary(char* dst) const;
  // Replaces all fields from a MarshalBinary record. On a malformed record
  // (truncated, trailing bytes, points out of order) returns the error and
  // leaves the vector unchanged.
  Status UnmarshalBinary(std::string_view data);

  friend bool operator==(const ObservationVector& a, const ObservationVector& b) {
    return a.Host == b.Host && a.Name == b.Name && a.Type == b.Type && a.points_ == b.points_;
  }

 private:
  // Tag, host, type, name length and point count; and one point.
  static constexpr size_t kHeaderBytes = 1 + 8 + 1 + 4 + 4;
  static constexpr size_t kPointBytes = 8 + 4;

  // Makes room for one more point under the GrowUpTo cap.
  void growIfFull();

  std::vector<DataPoint> points_;
  uint16_t growTo_ = 0;  // 0: no cap
};

class ObservationMatrix {
 public:
  // Appends a point to the key's list (the caller appends in time order)
  // and records the series' type letter; the key enters both tables at once.
  void Append(const ObservationKey& key, uint8_t type, DataPoint p);
  // Sets the whole list of a key and its type.
  void Set(const ObservationKey& key, uint8_t type, std::vector<DataPoint> points);
  // Removes a key from both tables.
  void Erase(const ObservationKey& key);

  // The key's points, or nullptr when the key is absent.
  const std::vector<DataPoint>* Points(ObservationKeyView key) const;
  // The key's type letter, or empty when the key is absent.
  std::optional<uint8_t> TypeOf(ObservationKeyView key) const;

  const ObservationKeyMap<std::vector<DataPoint>>& Values() const { return values_; }
  const ObservationKeyMap<uint8_t>& Types() const { return types_; }
  size_t Size() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }

  // Every key once, in no defined order.
  std::vector<ObservationKey> GetObservationKeys() const;

  // The time of the snapshot that flushed the matrix (0: none), by which
  // delivery tells the accumulator which snapshot's units it has on disk.
  Ts FlushedAt = 0;

 private:
  ObservationKeyMap<std::vector<DataPoint>> values_;
  ObservationKeyMap<uint8_t> types_;
};

}  // namespace rdz::telemetry
