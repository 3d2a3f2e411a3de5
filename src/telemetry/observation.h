// The shared vocabulary of metric data: Observation, the batch of
// observations from one datagram or stream message, ObservationKey (the key
// of every per-series table, with a non-owning view for lookups that must
// not allocate), DataPoint, the metric type letters and ValidMetricName.
//
// Plain values; no shared state. Thread-compatible.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// An observation whose name is borrowed: from a Batch, a receive buffer or
// an Observation. Valid only while the owner of the name is.
struct ObservationView {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp = 0;

  ObservationView() = default;
  ObservationView(uint64_t host, std::string_view name, double value, uint8_t type, Ts ts)
      : Host(host), Name(name), Value(value), Type(type), Timestamp(ts) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a view of an observation
  ObservationView(const Observation& o) : ObservationView(o.Host, o.Name, o.Value, o.Type, o.Timestamp) {}

  Observation Copy() const { return Observation{Host, std::string(Name), Value, Type, Timestamp, 0}; }
};

// The observations decoded from one or more datagrams or stream messages,
// in order. May be empty.
//
// The names of all observations live in one buffer owned by the batch and
// each observation refers to its name by offset, so that filling a batch
// costs a constant number of allocations however many observations it
// holds (reserve first). Elements are read as ObservationView values, whose
// names stay valid until the batch is changed or destroyed.
class Batch {
 public:
  Batch() = default;
  Batch(std::initializer_list<Observation> obs) {
    for (const auto& o : obs) push_back(o);
  }
  template <class It>
  Batch(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  // Makes room for n observations and nameBytes bytes of names.
  void reserve(size_t n, size_t nameBytes = 0) {
    items_.reserve(items_.size() + n);
    names_.reserve(names_.size() + nameBytes);
  }

  void push_back(const ObservationView& o) {
    items_.push_back(item{o.Value, o.Host, static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(o.Name.size()),
                          o.Timestamp, o.Type});
    names_.append(o.Name);
  }
  void push_back(const Observation& o) { push_back(ObservationView(o)); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The heap memory the batch holds (what a queue of batches costs). A move
  // keeps it, so producer and consumer of a queue read the same figure.
  size_t MemoryBytes() const { return items_.capacity() * sizeof(item) + names_.capacity(); }
  void clear() {
    items_.clear();
    names_.clear();
  }

  ObservationView operator[](size_t i) const {
    const item& it = items_[i];
    return ObservationView(it.host, std::string_view(names_.data() + it.nameOff, it.nameLen), it.value, it.type, it.ts);
  }
  ObservationView front() const { return (*this)[0]; }
  ObservationView back() const { return (*this)[size() - 1]; }

  // Changes the value and second of observation i (benchmarks, tools).
  void Set(size_t i, double value, Ts ts) {
    items_[i].value = value;
    items_[i].ts = ts;
  }

  // Iterates over the observations as ObservationView values.
  class const_iterator {
   public:
    using value_type = ObservationView;
    using difference_type = std::ptrdiff_t;
    using reference = ObservationView;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    const_iterator(const Batch* b, size_t i) : b_(b), i_(i) {}
    ObservationView operator*() const { return (*b_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const Batch* b_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // For decoders that fill a batch in place. Appends `bytes` to the name
  // buffer and returns the offset at which they start; names of later
  // AppendNamed calls are given as offsets into that buffer.
  uint32_t AppendNameBytes(std::string_view bytes) {
    const auto off = static_cast<uint32_t>(names_.size());
    names_.append(bytes);
    return off;
  }
  // Appends an observation whose name is already in the name buffer at
  // [nameOff, nameOff + nameLen). The caller has checked the bounds.
  void AppendNamed(uint64_t host, uint32_t nameOff, uint32_t nameLen, double value, uint8_t type, Ts ts) {
    items_.push_back(item{value, host, nameOff, nameLen, ts, type});
  }
  // Drops the observations from position n on and the name bytes from
  // nameBytes on (undoes what a failed decoder appended).
  void Truncate(size_t n, size_t nameBytes) {
    items_.resize(n);
    names_.resize(nameBytes);
  }
  size_t NameBytes() const { return names_.size(); }

 private:
  struct item {
    double value;
    uint64_t host;
    uint32_t nameOff;
    uint32_t nameLen;
    Ts ts;
    uint8_t type;
  };
  std::vector<item> items_;
  std::string names_;
};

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

namespace hash_detail {
__extension__ using U128 = unsigned __int128;
// Multiplies in 128 bits and folds the halves: every input bit reaches
// every output bit.
inline uint64_t mix(uint64_t a, uint64_t b) {
  const U128 r = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Chosen at start-up from the process's random address layout, so that
// names chosen by a sender do not collide the same way in every process.
extern const uint64_t kSeed;
inline constexpr uint64_t kK0 = 0xa0761d6478bd642fULL, kK1 = 0xe7037ed1a0b428dbULL, kK2 = 0x8ebc6af09c88c6e3ULL;
}  // namespace hash_detail

// The hash of a series key for the tables: the name's bytes are taken
// sixteen at a time with two multiplications each (a series' name is hashed
// for every observation, so this is on the hot path of intake).
inline size_t HashSeries(uint64_t host, std::string_view name) {
  using namespace hash_detail;
  const char* p = name.data();
  size_t n = name.size();
  uint64_t h = mix(host ^ kSeed ^ kK0, n ^ kK1);
  while (n > 16) {
    h = mix(load64(p) ^ kK1 ^ h, load64(p + 8) ^ kK2);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix(mix(a ^ kK1 ^ h, b ^ kK2), n ^ kK0 ^ kSeed);
}

// A borrowed key with its hash (ObservationKeyHash of the key) computed
// already: looking it up (prefetch, find) does not hash it again.
struct ObservationKeyHashed {
  uint64_t Host = 0;
  std::string_view Name;
  size_t Hash = 0;
};

// Transparent hash and equality: a map using them accepts an ObservationKey,
// an ObservationKeyView or an ObservationKeyHashed in
// find/contains/try_emplace/prefetch.
struct ObservationKeyHash {
  using is_transparent = void;
  size_t operator()(const ObservationKey& k) const { return HashSeries(k.Host, k.Name); }
  size_t operator()(const ObservationKeyView& k) const { return HashSeries(k.Host, k.Name); }
  size_t operator()(const ObservationKeyHashed& k) const { return k.Hash; }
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

// 1 for the characters a name may hold after its first one (for decoders
// that check a name while they look for its end).
inline constexpr std::array<uint8_t, 256> kMetricNameChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = 1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = 1;
  for (char c : {'_', '-', '.', '?'}) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();

}  // namespace rdz::telemetry

template <>
struct std::hash<rdz::telemetry::ObservationKey> {
  size_t operator()(const rdz::telemetry::ObservationKey& k) const { return rdz::telemetry::ObservationKeyHash{}(k); }
};
