// The payload limit: how many series one request to the API may carry.
//
// Start-up makes one PayloadLimit and hands it to the dispatcher, whose
// series building and merging read it, and to the sender, which halves it
// each time the API answers that a request was too large, down to a floor.
// It is never raised again during the life of the process.
//
// Thread-safety: one atomic value; any thread may read it while the sender
// lowers it, and each read sees either the old or the new limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace rdz::delivery {

// The limit when the process starts.
inline constexpr int64_t kInitialMaxMetricsPerPayload = 120000;
// The limit is halved only while it is above this value.
inline constexpr int64_t kMinMaxMetricsPerPayload = 7500;

class PayloadLimit {
 public:
  explicit PayloadLimit(int64_t initial = kInitialMaxMetricsPerPayload) : value_(initial) {}
  PayloadLimit(const PayloadLimit&) = delete;
  PayloadLimit& operator=(const PayloadLimit&) = delete;

  int64_t Get() const { return value_.load(std::memory_order_relaxed); }

  // Halves the limit (integer division) when it is above
  // kMinMaxMetricsPerPayload and returns the new value; returns nothing and
  // leaves the limit alone when it is at or below that floor.
  std::optional<int64_t> HalveAboveFloor() {
    int64_t cur = Get();
    while (cur > kMinMaxMetricsPerPayload) {
      if (value_.compare_exchange_weak(cur, cur / 2, std::memory_order_relaxed)) {
        halvings_.fetch_add(1, std::memory_order_relaxed);
        return cur / 2;
      }
    }
    return std::nullopt;
  }

  // How many times HalveAboveFloor halved the limit.
  uint64_t Halvings() const { return halvings_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_;
  std::atomic<uint64_t> halvings_{0};
};

}  // namespace rdz::delivery
