/*
 * Keeps a running sum of series per host under one mutex until a reader swaps it out.
 */
#include "delivery/obs_per_host.h"

#include <utility>

namespace rdz::delivery {

void ObsPerHost::SetOwnHost(uint64_t ownHost) {
  std::lock_guard lock(mu_);
  ownHost_ = ownHost;
}

void ObsPerHost::updateObsPerHost(std::span<const HostSeriesCount> counts) {
  std::lock_guard lock(mu_);
  for (const auto& c : counts) table_[c.Host] += c.Series;
  // Pruning follows each unit: 2 series in each of two units leave nothing, 3 then 1 leave 4.
  absl::erase_if(table_, [&](const auto& kv) { return kv.second <= 2 && kv.first != ownHost_; });
}

ObsPerHost::Table ObsPerHost::Take() {
  Table out;
  std::lock_guard lock(mu_);
  out.swap(table_);
  return out;
}

}  // namespace rdz::delivery
