// The observations-per-host table: how many series each host contributed to
// the work units packed since the accumulate task last read it. Delivery adds
// every unit's counts when it packs the unit; the accumulate task's
// self-metrics take the table (emptying it) to split the bytes sent to the
// API among the hosts.
//
// Thread-safety: every operation takes the table's own lock and takes no
// other lock while holding it; any thread may call any operation.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace rdz::delivery {

// One host's number of series in a unit.
struct HostSeriesCount {
  uint64_t Host = 0;
  uint64_t Series = 0;
};

class ObsPerHost {
 public:
  using Table = absl::flat_hash_map<uint64_t, uint64_t>;

  // `ownHost` is the aggregator's own host id, whose entry is always kept.
  explicit ObsPerHost(uint64_t ownHost = 0) : ownHost_(ownHost) {}

  void SetOwnHost(uint64_t ownHost);

  // Adds the counts of one unit about to be packed, then drops every entry
  // of 2 or less except the own host's.
  void updateObsPerHost(std::span<const HostSeriesCount> counts);

  // The same for a list of series records (each with a Host and a list of
  // series in Metrics), such as the HostMetrics of a work unit.
  template <class List>
  requires requires(const List& l) { l.begin()->Host, l.begin()->Metrics.size(); }
  void updateObsPerHost(const List& list) {
    std::vector<HostSeriesCount> counts;
    counts.reserve(list.size());
    for (const auto& hm : list) counts.push_back({hm.Host, static_cast<uint64_t>(hm.Metrics.size())});
    updateObsPerHost(std::span<const HostSeriesCount>(counts));
  }

  // Returns every entry and leaves the table empty.
  Table Take();

 private:
  std::mutex mu_;
  Table table_;
  uint64_t ownHost_;
};

}  // namespace rdz::delivery
