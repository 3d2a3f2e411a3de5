// The shared vocabulary of metric data: Observation, the batch of
// observations from one datagram or stream message, ObservationKey (the key
// of every per-series table, with a non-owning view for lookups that must
// not allocate), DataPoint, the metric type letters and ValidMetricName.
//
// Plain values; no shared state. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "telemetry/ts.h"

namespace rdz::telemetry {

// Metric type letters.
inline constexpr uint8_t kCounter = 'c';     // increments, summed per second
inline constexpr uint8_t kDerivative = 'd';  // running totals, turned into rates
inline constexpr uint8_t kGauge = 'g';       // first positive value of a second
inline constexpr uint8_t kTimer = 't';       // microseconds; handled like a counter

// One metric sample. Host 0 stands for the aggregator's own host id. Rate is
// never set by any decoder and never read; it is always 0.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp = 0;
  double Rate = 0;
};

// The observations decoded from one datagram or one stream message, in
// order. May be empty.
using Batch = std::vector<Observation>;

// A borrowed (Host, Name) used to look keys up without building one.
struct ObservationKeyView {
  uint64_t Host = 0;
  std::string_view Name;
};

// Identity of one series. Equal when both fields are equal.
struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;

  ObservationKey() = default;
  ObservationKey(uint64_t host, std::string name) : Host(host), Name(std::move(name)) {}
  explicit ObservationKey(ObservationKeyView v) : Host(v.Host), Name(v.Name) {}

  ObservationKeyView View() const { return {Host, Name}; }

  friend bool operator==(const ObservationKey& a, const ObservationKey& b) {
    return a.Host == b.Host && a.Name == b.Name;
  }
  // Orders by host, then name (for callers that need a stable order).
  friend bool operator<(const ObservationKey& a, const ObservationKey& b) {
    return a.Host != b.Host ? a.Host < b.Host : a.Name < b.Name;
  }
  template <class H>
  friend H AbslHashValue(H h, const ObservationKey& k) {
    return H::combine(std::move(h), k.Host, std::string_view(k.Name));
  }
};

// Transparent hash and equality: a map using them accepts either an
// ObservationKey or an ObservationKeyView in find/contains/try_emplace.
struct ObservationKeyHash {
  using is_transparent = void;
  size_t operator()(const ObservationKey& k) const { return of(k.Host, k.Name); }
  size_t operator()(const ObservationKeyView& k) const { return of(k.Host, k.Name); }

 private:
  static size_t of(uint64_t host, std::string_view name) {
    return absl::HashOf(host, name);
  }
};

struct ObservationKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.Host == b.Host && std::string_view(a.Name) == std::string_view(b.Name);
  }
};

// The table type for everything keyed by series.
template <class V>
using ObservationKeyMap = absl::flat_hash_map<ObservationKey, V, ObservationKeyHash, ObservationKeyEq>;

// One stored point of a series.
struct DataPoint {
  double Value = 0;
  Ts Timestamp = 0;
  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// True when name is 1..255 bytes, starts with an ASCII letter, continues
// with ASCII letters, digits, '_', '-', '.', '?', has no ".." and does not
// end in '.'.
bool ValidMetricName(std::string_view name);

}  // namespace rdz::telemetry

template <>
struct std::hash<rdz::telemetry::ObservationKey> {
  size_t operator()(const rdz::telemetry::ObservationKey& k) const {
    return rdz::telemetry::ObservationKeyHash{}(k);
  }
};
