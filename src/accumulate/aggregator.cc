#include "accumulate/aggregator.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/quote.h"

namespace rdz::accumulate {

using telemetry::FloorTo;

namespace {
// Seconds a series holds beyond its interval when the flush takes it: the
// snapshot back-off (5 s by default), the tick offset and some jitter.
constexpr size_t kPointSlack = 8;
}  // namespace

Aggregator::Aggregator(log::Logger& logger, std::shared_ptr<base::Clock> clock)
    : logger_(&logger), clock_(clock ? std::move(clock) : base::RealClock()) {}

bool Aggregator::IsDelayedMetric(std::string_view name) const {
  for (const auto& prefix : DelayedMetrics) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void Aggregator::Add(const telemetry::Batch& batch, uint64_t defaultHost) {
  addAll(
      batch.size(), [&](size_t i) { return batch[i]; }, defaultHost);
}

void Aggregator::Add(std::span<const Observation> batch, uint64_t defaultHost) {
  addAll(
      batch.size(), [&](size_t i) { return telemetry::ObservationView(batch[i]); }, defaultHost);
}

template <class At>
void Aggregator::addAll(size_t count, At&& at, uint64_t defaultHost) {
  if (count == 0) return;
  const Ts now = wallNow();
  // The table and the vectors are far larger than the caches, so a lookup
  // mostly waits for memory. The batch is taken in chunks: first the table
  // positions of the whole chunk are prefetched, then the chunk's series are
  // looked up and the newest end of each vector is prefetched, and only
  // then are the observations applied, in order. The waits of a chunk
  // overlap instead of adding up.
  constexpr size_t kChunk = 16;
  const telemetry::ObservationKeyHash hasher;
  size_t hashes[kChunk];
  SeriesState* found[kChunk];
  telemetry::ObservationView obs[kChunk];
  for (size_t base = 0; base < count; base += kChunk) {
    const size_t n = std::min(kChunk, count - base);
    for (size_t i = 0; i < n; ++i) {
      obs[i] = at(base + i);
      if (obs[i].Host == 0) obs[i].Host = defaultHost;
      hashes[i] = hasher(ObservationKeyView{obs[i].Host, obs[i].Name});
      series_.prefetch(telemetry::ObservationKeyHashed{obs[i].Host, obs[i].Name, hashes[i]});
    }
    for (size_t i = 0; i < n; ++i) {
      auto it = series_.find(telemetry::ObservationKeyHashed{obs[i].Host, obs[i].Name, hashes[i]}, hashes[i]);
      found[i] = it == series_.end() ? nullptr : &it->second;
      if (found[i] != nullptr && !found[i]->Vector.Empty()) __builtin_prefetch(&found[i]->Vector.Points().back(), 1);
    }
    // Inserting a new series may move every record (growing the table or
    // compacting it in place); after that the records of the rest of the
    // chunk are looked up again.
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      moved |= addOne(moved ? nullptr : found[i], obs[i], obs[i].Host, now);
    }
  }
}

bool Aggregator::addOne(SeriesState* known, const telemetry::ObservationView& o, uint64_t host, Ts now) {
  const Ts t = o.Timestamp;
  const double v = o.Value;
  if (known == nullptr) {
    auto it = series_.find(ObservationKeyView{host, o.Name});
    if (it != series_.end()) known = &it->second;
  }
  bool inserted = false;
  if (known == nullptr) {
    auto perHost = seriesPerHost_.find(host);
    if (series_.size() >= MaxSeries || (perHost != seriesPerHost_.end() && perHost->second >= MaxSeriesPerHost)) {
      ++limitDrops_;
      return false;
    }
    if (perHost == seriesPerHost_.end()) perHost = seriesPerHost_.emplace(host, 0).first;
    ++perHost->second;
    // A new series: its first observation fixes its kind. It cannot be
    // stale, since a series that never flushed has everything open.
    SeriesState& s = series_.try_emplace(ObservationKey(host, std::string(o.Name))).first->second;
    ++inserts_;
    // A record in progress leaves it for the next one.
    s.RecordMark = cursor_.mark;
    s.Vector = ObservationVector(host, std::string(o.Name), o.Type);
    // Storage grows to an interval of points and the seconds that arrive
    // before its flush, and no further in steady state; a sparse series
    // keeps only the room its points take.
    s.Vector.GrowUpTo(Interval + kPointSlack);
    s.LastSeen = now;
    if (o.Type == telemetry::kCounter || o.Type == telemetry::kTimer) {
      s.HasCounter = true;
      s.Counter = telemetry::Counter::New(t);
    } else if (o.Type == telemetry::kDerivative) {
      // The first total only primes the deriver.
      s.HasDeriver = true;
      s.Deriver = telemetry::Deriver();
      s.Deriver.Derive(v, t);
      return true;
    }
    known = &s;
    inserted = true;
  } else {
    known->LastSeen = now;
    if (t < known->LastFlushed) {
      if (!seenStaleMetrics_) {
        logger_->Printf("metric %s is stale (ts=%d, lastFlush=%d), skipping aggregation", Printable(o.Name), t,
                        known->LastFlushed);
        seenStaleMetrics_ = true;
      }
      return false;
    }
  }

  SeriesState& s = *known;
  switch (o.Type) {
    case telemetry::kCounter:
    case telemetry::kTimer:
      // A non-finite increment would poison the counter's running total
      // and silence every later rate of the series: drop it.
      if (!std::isfinite(v)) {
        if (!seenNonFinite_) {
          logger_->Printf("metric %s has a non-finite value, skipping aggregation", Printable(o.Name));
          seenNonFinite_ = true;
        }
        break;
      }
      // The raw sum of the second; it becomes a rate when flushed.
      s.Vector.SumDataPoint(v, t);
      break;
    case telemetry::kDerivative:
      // A series of another kind has no deriver to turn totals into
      // rates; its derivative observations are dropped.
      if (!s.HasDeriver) break;
      if (s.Vector.indexOfTimestamp(t) >= 0) break;
      if (double rate = s.Deriver.Derive(v, t); rate > 0) s.Vector.AddDataPoint(rate, t);
      break;
    default:
      // Gauges: the first positive value of each second wins.
      if (v > 0 && s.Vector.indexOfTimestamp(t) < 0) s.Vector.AddDataPoint(v, t);
      break;
  }
  return inserted;
}

std::vector<ObservationMatrix> Aggregator::Snapshot(Ts at) {
  std::vector<ObservationMatrix> out;
  const bool due = lastFlush_ != 0 ? FloorTo(at, Interval) > FloorTo(lastFlush_, Interval) : at % Interval == 0;
  if (due) {
    // A record in progress holds series as they were before the flush.
    AbandonRecord();
    logger_->Printf("flushing observations at timestamp %d with LastFlush %d", at, lastFlush_);
    seenDelayed_ = false;
    flushPasses(at, out);
    purge(at);
    lastFlush_ = at;
  }
  logger_->Printf("flushed %d observation intervals", out.size());
  return out;
}

void Aggregator::flushPasses(Ts at, std::vector<ObservationMatrix>& out) {
  bool more = true;
  while (more) {
    more = false;
    ObservationMatrix matrix;
    size_t taken = 0;
    for (auto& [key, s] : series_) {
      ObservationVector& vec = s.Vector;
      if (vec.Empty()) continue;
      const std::vector<DataPoint>& pts = vec.Points();
      const Ts start = FloorTo(pts.front().Timestamp, Interval);
      // The interval that starts at the snapshot time is still open.
      if (start == at) continue;
      if (IsDelayedMetric(key.Name)) {
        seenDelayed_ = true;
        const bool complete = pts.back().Timestamp >= start + Interval - 1;
        const bool quiet = at >= s.LastSeen + FlushDelayedPartialIntervalsAfter;
        if (!complete && !quiet) continue;
      }

      // Take the points of the first interval; only positive rates or
      // values are delivered.
      size_t n = 0;
      std::vector<DataPoint> delivered;
      for (; n < pts.size() && FloorTo(pts[n].Timestamp, Interval) == start; ++n) {
        DataPoint p = pts[n];
        if (s.HasCounter) p.Value = s.Counter.Add(p.Value, p.Timestamp);
        if (p.Value > 0) {
          if (delivered.empty()) delivered.reserve(pts.size() - n);
          delivered.push_back(p);
        }
      }
      if (n < pts.size()) {
        const DataPoint& stop = pts[n];
        const size_t last = pts.size() - 1;
        if (n != last && FloorTo(stop.Timestamp, Interval) < at) {
          if (!more) {
            logger_->Printf("more metrics remain for host=%d, %s: ix=%d,len=%d (currentInterval=%d, startTs=%d)",
                            key.Host, Printable(key.Name), n, last, start, stop.Timestamp);
          }
          more = true;
        }
      }
      if (!delivered.empty()) matrix.Set(key, vec.Type, std::move(delivered));
      vec.DropFront(n);
      s.LastFlushed = start + Interval;
      taken = std::max(taken, n);
    }
    if (taken >= 1) out.push_back(std::move(matrix));
  }
}

void Aggregator::purge(Ts at) {
  for (auto it = series_.begin(); it != series_.end();) {
    const Ts limit = IsDelayedMetric(it->first.Name) ? PurgeDelayedAfter : PurgeAfter;
    if (it->second.LastSeen < at - limit) {
      auto perHost = seriesPerHost_.find(it->first.Host);
      if (--perHost->second == 0) seriesPerHost_.erase(perHost);
      series_.erase(it++);
    } else {
      ++it;
    }
  }
}

void Aggregator::countHosts() {
  seriesPerHost_.clear();
  for (const auto& [key, s] : series_) ++seriesPerHost_[key.Host];
}

size_t Aggregator::LargestHostSeries() const {
  size_t most = 0;
  for (const auto& [host, n] : seriesPerHost_) most = std::max(most, n);
  return most;
}

}  // namespace rdz::accumulate
