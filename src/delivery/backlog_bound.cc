/*
 * Keeps the starting and the raised bound of the backlog and lifts the first to the second, with
 * mu_ guarding length_.
 */
#include "delivery/backlog_bound.h"

#include "log/log.h"

namespace rdz::delivery {

AggregatorBacklog::AggregatorBacklog(int backlog, int backlogExtra)
    : length_(backlog), capacity_(backlog + backlogExtra) {
  if (capacity_ < kMinBacklogCapacity) {
    log::Warnf("backlog capacity (backlog + backlog-extra) %d is less than the minimum required %d.", capacity_,
               kMinBacklogCapacity);
  }
}

int AggregatorBacklog::Len() const {
  std::lock_guard lock(mu_);
  return length_;
}

void AggregatorBacklog::Expand() {
  std::lock_guard lock(mu_);
  // With 5 and 7 the first call raises 5 to 12; a later call, or an extra of zero, finds nothing
  // to raise and logs nothing.
  if (length_ < capacity_) {
    log::Printf("backlog: resizing from %d to %d", length_, capacity_);
    length_ = capacity_;
  }
}

}  // namespace rdz::delivery
