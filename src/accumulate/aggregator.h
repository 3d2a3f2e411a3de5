// The interval accumulator: keeps the pending one-second points of every
// series (host, metric name), converts counters, timers and derivatives into
// per-second rates, and once per interval hands the points of every complete
// interval over as ObservationMatrix values. It forgets series that stopped
// reporting and refuses observations for intervals it has already flushed.
// Metrics whose names start with one of the delayed prefixes are flushed
// only when their interval is complete or the series has been quiet for long,
// and are kept longer.
//
// Threading: not safe for concurrent use and takes no lock. Only the
// accumulate task touches an Aggregator (Add, Snapshot, Save, Load); the
// matrices Snapshot returns share nothing with it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"
#include "telemetry/counter.h"
#include "telemetry/observation.h"
#include "telemetry/ts.h"
#include "telemetry/vector.h"

namespace rdz::accumulate {

using telemetry::Counter;
using telemetry::DataPoint;
using telemetry::Deriver;
using telemetry::Observation;
using telemetry::ObservationKey;
using telemetry::ObservationKeyView;
using telemetry::ObservationMatrix;
using telemetry::ObservationVector;
using telemetry::Ts;

// Everything the accumulator knows about one series. The separate tables of
// the saved state (Metrics, Counters, Derivatives, LastSeen, LastFlushed)
// are held as one record per key, so that an observation costs one lookup.
struct SeriesState {
  // The pending points; Host, Name and Type are those of the series.
  ObservationVector Vector;
  // Present for a series created by a counter or timer observation.
  bool HasCounter = false;
  telemetry::Counter Counter;
  // Present for a series created by a derivative observation.
  bool HasDeriver = false;
  telemetry::Deriver Deriver;
  // Wall-clock second of the last observation received (stale ones too).
  Ts LastSeen = 0;
  // First second still open for the series; 0 while it never flushed.
  Ts LastFlushed = 0;
  // The number of the sliced record that last wrote the series (see
  // Aggregator::BeginRecord); bookkeeping, not part of the state.
  uint32_t RecordMark = 0;

  friend bool operator==(const SeriesState& a, const SeriesState& b) {
    return a.Vector == b.Vector && a.HasCounter == b.HasCounter && a.Counter == b.Counter &&
           a.HasDeriver == b.HasDeriver && a.Deriver == b.Deriver && a.LastSeen == b.LastSeen &&
           a.LastFlushed == b.LastFlushed;
  }
};

using SeriesTable = telemetry::ObservationKeyMap<SeriesState>;

// The bounds of the series table: names and host ids come from the senders,
// so without a bound any local sender could make the table grow without end.
inline constexpr size_t kMaxSeries = 1'000'000;
inline constexpr size_t kMaxSeriesPerHost = 200'000;

// The largest decompressed state Load accepts.
inline constexpr size_t kMaxStateBytes = size_t{1} << 30;

class Aggregator {
 public:
  // An empty aggregator with the settings below, logging to `logger`
  // (which must outlive it) and reading the wall clock of `clock` (null: the
  // real clock).
  explicit Aggregator(log::Logger& logger, std::shared_ptr<base::Clock> clock = nullptr);

  // Settings. Interval must be greater than 0.
  Ts Interval = 60;
  std::vector<std::string> DelayedMetrics = {"aws.", "gcp."};
  Ts PurgeAfter = 120;
  Ts PurgeDelayedAfter = 960;
  Ts FlushDelayedPartialIntervalsAfter = 660;
  Ts StateTooOldInterval = 720;
  // An observation that would create a series beyond either bound is
  // dropped and counted (TakeSeriesLimitDrops).
  size_t MaxSeries = kMaxSeries;
  size_t MaxSeriesPerHost = kMaxSeriesPerHost;

  void SetLogger(log::Logger& logger) { logger_ = &logger; }
  // Replaces the clock that Add and Load read.
  void SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }

  // Accumulates a batch. A Host of 0 stands for `defaultHost`. Reads the
  // clock once. Allocates nothing for observations of series it knows
  // (unless a vector has to grow).
  void Add(const telemetry::Batch& batch, uint64_t defaultHost);
  void Add(std::span<const Observation> batch, uint64_t defaultHost);

  // Flushes, when a flush is due at snapshot time `at`, every complete
  // interval of every series, oldest first (one matrix per pass), then
  // forgets idle series. Returns no matrices when no flush is due.
  std::vector<ObservationMatrix> Snapshot(Ts at);

  // True when name starts with one of DelayedMetrics.
  bool IsDelayedMetric(std::string_view name) const;
  // Whether the last flush met a delayed metric with pending points.
  bool SeenDelayed() const { return seenDelayed_; }

  // The state as a gzip stream (default level): every series with its
  // points, counter, deriver, last-seen and last-flushed seconds, then
  // LastFlush and SeenDelayed. The settings are not part of it.
  Result<std::string> Save() const;
  // Save in two steps, so that the compressing can run elsewhere: the
  // uncompressed record into `record` (replacing its contents and reusing
  // its storage), and the gzip stream of a record at `level` (any level
  // gives the same format; Save uses the default).
  Status SaveRecord(std::string& record) const;
  static Result<std::string> CompressRecord(std::string_view record, int level);

  // The record of SaveRecord built in slices, between which observations
  // go on being added, so that a large state is serialised without holding
  // up the caller for long. The record is the header, which holds the
  // number of series and so comes last (RecordHeader), then what the
  // slices append. BeginRecord starts one; each ContinueRecord appends to
  // `out` series not yet written until about `budget` bytes were added (at
  // least one series) and returns kMore, or, once every series is written,
  // appends the end of the record and returns kDone. Each series is written
  // once, as it stands when its turn comes; one created after the record
  // began is left for the next record. A Snapshot that flushes, or a Load, abandons the
  // record in progress, whose series would no longer agree with the flush
  // times that end it: ContinueRecord then returns kAbandoned, as it does
  // when no record was begun. One record at a time; BeginRecord abandons
  // the one in progress. BeginRecord makes room in the table for the
  // series likely to be created before the record is done, so that the
  // walk goes on where it stopped (a table that grows moves every series;
  // after more new series than that the walk starts over, passing over the
  // series already written).
  enum class RecordStep { kMore, kDone, kAbandoned };
  void BeginRecord();
  Result<RecordStep> ContinueRecord(std::string& out, size_t budget);
  // The header of the record ContinueRecord completed last.
  std::string RecordHeader() const;
  // Drops the record in progress, if any.
  void AbandonRecord() { cursor_.active = false; }

  // Replaces the whole state by the one in a gzip stream written by Save,
  // when it is acceptable: flushed no later than now and at most
  // StateTooOldInterval seconds before now (for a state that never flushed:
  // its newest observation at most that long ago), and holding at least one
  // series.
  // Errors: the decompressor's, "state: ..." for a malformed record,
  // "LastFlush in the future %v", "LastFlush is too old %v",
  // "invalid state". On error the aggregator is unchanged. The input is
  // treated as hostile: decoding is bounds-checked and allocates in
  // proportion to the bytes present (at most maxBytes after decompression).
  Status Load(std::string_view gzipped, size_t maxBytes = kMaxStateBytes);

  // The observations dropped by the series bounds since the last call.
  uint64_t TakeSeriesLimitDrops() { return std::exchange(limitDrops_, 0); }
  // The same without taking them.
  uint64_t SeriesLimitDrops() const { return limitDrops_; }
  // The number of series of the host that has the most.
  size_t LargestHostSeries() const;

  // Read access to the state (tests, benchmarks).
  const SeriesTable& Series() const { return series_; }
  Ts LastFlush() const { return lastFlush_; }

 private:
  // Accumulates one observation of series (host, o.Name), whose record is
  // `known` when the caller has it at hand. Returns true when it inserted a
  // new series (which may have moved every record).
  bool addOne(SeriesState* known, const telemetry::ObservationView& o, uint64_t host, Ts now);
  // Add over any indexable sequence of n observations; at(i) gives the
  // ObservationView of the i-th.
  template <class At>
  void addAll(size_t n, At&& at, uint64_t defaultHost);
  // Moves the complete intervals into one matrix per pass.
  void flushPasses(Ts at, std::vector<ObservationMatrix>& out);
  void purge(Ts at);
  // Rebuilds seriesPerHost_ from series_.
  void countHosts();

  SeriesTable series_;
  // Series inserted since the aggregator was made: an insert may move
  // every record and invalidates iterators.
  uint64_t inserts_ = 0;
  // The sliced record in progress.
  struct RecordCursor {
    bool active = false;
    uint32_t mark = 0;     // set on every series it wrote or leaves out
    uint64_t inserts = 0;  // inserts_ when the walk (re)started
    size_t room = 0;       // inserts the table takes from then on in place
    SeriesTable::iterator next;
    uint64_t written = 0;  // series in the record
  };
  RecordCursor cursor_;
  uint32_t lastMark_ = 0;
  // Starts the walk of the record in progress at the first series.
  void restartRecordWalk();
  // The number of series of each host in series_.
  absl::flat_hash_map<uint64_t, size_t> seriesPerHost_;
  uint64_t limitDrops_ = 0;
  Ts lastFlush_ = 0;
  bool seenDelayed_ = false;

  bool seenStaleMetrics_ = false;
  bool seenNonFinite_ = false;
  log::Logger* logger_;
  // The current wall-clock second.
  Ts wallNow() const { return telemetry::FromTimePoint(clock_->Now()); }

  std::shared_ptr<base::Clock> clock_;
};

}  // namespace rdz::accumulate
