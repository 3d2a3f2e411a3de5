// The accumulate task: the program's main loop around the Aggregator.
//
// It drains the incoming queue of observation batches into the aggregator,
// adds the aggregator's own metrics once a second on its own ticker (200 ms
// past every whole second), takes one snapshot a minute, `snapshotBackoff`
// seconds after the minute starts, and puts every resulting matrix on the
// outbound queue. It restores the aggregator's state from the state file
// when it starts and saves it when the incoming queue is closed, and
// reports its health through a check-in State.
//
// While it runs it also checkpoints the state to the state file, every
// `checkpointInterval` seconds and right after every snapshot that handed
// minutes over, so that a crash costs seconds of observations and never
// delivers a minute twice. A checkpoint is built on the task in slices of
// about a megabyte, one per turn of its loop (CheckpointBuilder), so that
// intake goes on meanwhile, and written by a CheckpointWriter's thread.
//
// Threading: accumulate() runs on one task; it is the only user of the
// aggregator. The backlog bound and the observations-per-host table belong
// to delivery, which hands in callbacks for them (they carry their own
// locks). One AccumulateTask may run
// accumulate() again after it returned (a restarted task); the request and
// byte counts it compares against carry over.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accumulate/aggregator.h"
#include "accumulate/checkpoint.h"
#include "base/byte_budget.h"
#include "base/chan.h"
#include "base/clock.h"
#include "health/health.h"
#include "telemetry/observation.h"
#include "telemetry/vector.h"

namespace rdz::accumulate {

// Self-metric names.
inline constexpr const char* kBeacon = "agents.nr_aggregator.beacon";
inline constexpr const char* kMetricsSeen = "agents.nr_aggregator.metrics_seen";
inline constexpr const char* kReqCount = "agents.nr_aggregator.api.total.req_count";
inline constexpr const char* kAllReqCount = "agents.all.api.total.req_count";
inline constexpr const char* kMetricsBytesSent = "agents.nr_aggregator.api.metrics.bytes_sent";
inline constexpr const char* kAllBytesSent = "agents.all.api.total.bytes_sent";
inline constexpr const char* kTotalBytesSent = "agents.nr_aggregator.api.total.bytes_sent";
inline constexpr const char* kKernelDrops = "agents.nr_aggregator.ingest.kernel_drops";
inline constexpr const char* kTruncated = "agents.nr_aggregator.ingest.truncated";
inline constexpr const char* kQueueFull = "agents.nr_aggregator.ingest.queue_full_drops";
inline constexpr const char* kBadInput = "agents.nr_aggregator.ingest.bad_input";
inline constexpr const char* kRefusedConnections = "agents.nr_aggregator.ingest.refused_connections";
inline constexpr const char* kSeriesLimitDrops = "agents.nr_aggregator.accumulate.series_limit_drops";
inline constexpr const char* kCheckpointFailures = "agents.nr_aggregator.accumulate.checkpoint_failures";

// The level of the fast gzip compressor the checkpoints use (the format
// does not depend on it; the exit save uses the general compressor at the
// default level). Storing the data uncompressed would be about twelve
// times larger: writing it would cost the kernel more than compressing
// does, and the disk tens of megabytes every interval. Level 1 compresses
// a full minute of 100,000 series (81 MB) to about 7.7 MB in about a third
// of the general compressor's time at its level 1.
inline constexpr int kCheckpointLevel = 1;

// The API client's request statistics as the self-metrics need them.
struct RequestStats {
  uint64_t requests = 0;      // total request count
  uint64_t bytes = 0;         // bytes sent by all requests
  uint64_t metricsBytes = 0;  // bytes sent by requests of the kind "metrics"
};

// The datagrams the listeners lost, totals since they were opened.
struct IngestLossTotals {
  uint64_t kernelDrops = 0;
  uint64_t truncated = 0;
  uint64_t queueFull = 0;  // dropped for want of room in the incoming queue
  uint64_t badInput = 0;   // lines and messages that did not decode
  uint64_t refusedConnections = 0;
};

// A running total of a degraded mode elsewhere in the process (units
// archived, discarded, retried, ...), reported like the listeners' losses.
struct NamedTotal {
  const char* name;  // the self-metric
  uint64_t total;
};

struct AccumulateOptions {
  // The aggregator's own host id: stands for host 0 and owns the
  // self-metrics.
  uint64_t hostId = 0;
  // Seconds the snapshot time lags behind the tick.
  uint32_t snapshotBackoff = 5;
  // The state file; empty: neither loaded nor saved.
  std::string saveFile = "/tmp/aggregator.dat";
  // Seconds between checkpoints of the state to saveFile while running;
  // 0: no checkpoints (the state is saved only at the end).
  uint32_t checkpointInterval = 10;
  // Bytes of the state a checkpoint serialises and compresses per turn of
  // the loop.
  size_t checkpointSliceBytes = CheckpointBuilder::kSliceBytes;
  // Raises the backlog bound, after a snapshot that met delayed metrics;
  // may be null.
  std::function<void()> expandBacklog;
  // Takes (reads and empties) the series counted per host since the last
  // call, when new "metrics" bytes were sent; may be null.
  std::function<absl::flat_hash_map<uint64_t, uint64_t>()> takeObsPerHost;
  // The API client's statistics; null counts as all zeros.
  std::function<RequestStats()> getStats;
  // The listeners' losses (summed over all of them); null: no loss
  // self-metrics.
  std::function<IngestLossTotals()> getLosses;
  // Further totals, each sent as a counter of what it grew by since the
  // last tick; null: none.
  std::function<std::vector<NamedTotal>()> getTotals;
  // The byte bound of the incoming queue, whose bytes the listeners took:
  // each batch's are given back when it is taken off the queue. May be null.
  base::ByteBudget* incomingBytes = nullptr;
  // Called on the task once each tick's work (self-metrics, snapshot,
  // checkpoint) is done, with the tick second and the number of series the
  // accumulator holds: the sign that the loop goes on. A task stuck in its
  // loop, or waiting for room on a full outbound queue, stops calling it.
  // May be null.
  std::function<void(telemetry::Ts, size_t)> onTick;
  // The wall clock of the ticker and the aggregator; null: the real clock.
  std::shared_ptr<base::Clock> clock;
  // The aggregator's logger. Required; it must outlive the task.
  log::Logger* logger = nullptr;

  // When delivery keeps copies of its units on disk (a spool): receives the
  // FlushedAt of every matrix sent once delivery has copied its units. The
  // flushed minutes then go to delivery at once, and the checkpoint after
  // the snapshot is written only when their copies are on disk; `confirm`
  // is then told the snapshot time, and delivery posts those units only
  // after that. Null: the flushed minutes wait for that checkpoint here,
  // and go to delivery once it is written.
  Chan<telemetry::Ts>* copied = nullptr;
  std::function<void(telemetry::Ts)> confirm;
  // Called once per run, after the saved state was read, with its last
  // flush (nothing when no state was loaded); may be null.
  std::function<void(std::optional<telemetry::Ts>)> stateLoaded;
};

class AccumulateTask {
 public:
  using Incoming = Chan<telemetry::Batch>;
  using Outbound = Chan<telemetry::ObservationMatrix>;

  explicit AccumulateTask(AccumulateOptions options);

  // Runs until `incoming` is closed and drained, then saves the state and
  // returns. Every batch taken from `incoming` is added before the queue is
  // read again; matrices are sent to `outbound` in order, waiting while it
  // is full. Reports "OK" on every tick that found observations, "Warn" on
  // the first 59 quiet ticks in a row and "Error" from the 60th on.
  void accumulate(Incoming& incoming, Outbound& outbound, health::State& state);

  // Whether no checkpoint is being written or waits to be, and no matrices
  // wait for one (true without checkpoints). Any thread.
  bool CheckpointIdle();
  // The checkpoint writer's counts (all zero without checkpoints). Any
  // thread.
  CheckpointWriter::Counts Checkpoints();
  // Checkpoint writes that failed, since the task was made. Any thread.
  uint64_t CheckpointFailures() const { return checkpointFailures_.load(); }

  // The series the accumulator holds, as of its last tick. Any thread.
  struct Held {
    uint64_t series = 0;          // against Aggregator::MaxSeries
    uint64_t largestHost = 0;     // the series of the host with most, against MaxSeriesPerHost
    uint64_t refused = 0;         // observations refused by either bound, since the task was made
    telemetry::Ts lastFlush = 0;  // the last flush: every minute before this second went out (0: none yet)
  };
  Held SeriesHeld() const;

 private:
  // A new aggregator holding the saved state when the state file could be
  // loaded, else an empty one. The file is deleted either way.
  std::unique_ptr<Aggregator> start();

  // The self-metrics of tick second t.
  telemetry::Batch selfMetrics(telemetry::Ts t);
  // Adds one batch from the incoming queue and notes its hosts.
  void addBatch(Aggregator& aggr, const telemetry::Batch& batch);
  // Starts building a checkpoint; `must`: the one the held matrices wait
  // for.
  void beginCheckpoint(Aggregator& aggr, bool must);
  // Builds one slice of the checkpoint under way, and hands it to the
  // writer once done.
  void buildSlice(Aggregator& aggr, Outbound& outbound);
  // The periodic checkpoint, when it is due at tick second t.
  void periodicCheckpoint(Aggregator& aggr, telemetry::Ts t);
  // Waits until the checkpoint the held matrices wait for is written, then
  // sends them.
  void releaseHeld(Outbound& outbound);
  // Sends the held matrices now.
  void sendHeld(Outbound& outbound);
  // Whether delivery copies the flushed minutes and checkpoints confirm
  // them (opts_.copied, with checkpoints).
  bool copyMode() const { return opts_.copied != nullptr && checkpoints_ != nullptr; }
  // Copy mode: the snapshot's copies are all on disk: its checkpoint starts.
  void copiesDone(Aggregator& aggr);
  // Copy mode: the checkpoints up to number `written` are done (or failed):
  // the snapshots they followed are confirmed.
  void confirmUpTo(uint64_t written);
  void updateAwaiting() { awaiting_.store(copiesAwaited_ > 0 || !confirms_.empty()); }
  // Publishes the figures SeriesHeld reads.
  void publishHeld(const Aggregator& aggr);

  const AccumulateOptions opts_;
  const std::shared_ptr<base::Clock> clock_;

  // Per run of accumulate().
  int64_t metricsSeen_ = 0;
  absl::flat_hash_set<uint64_t> seenHosts_;
  uint32_t quietSeconds_ = 0;
  telemetry::Ts lastSnapshot_ = 0;
  // The tick second from which the next periodic checkpoint is due.
  telemetry::Ts nextCheckpoint_ = 0;
  // The matrices of the last snapshot (and of one before it whose
  // checkpoint was still being built), until its checkpoint is written.
  std::vector<telemetry::ObservationMatrix> held_;
  std::atomic<bool> holding_{false};
  // Whether the checkpoint the held matrices wait for is with the writer.
  bool heldSubmitted_ = false;
  // A checkpoint under way; whether it is the one the held matrices wait
  // for.
  std::atomic<bool> building_{false};
  bool buildingMust_ = false;
  // Copy mode: matrices sent whose copies delivery has not reported yet,
  // the latest snapshot among them, the snapshot the checkpoint under way
  // follows, and the checkpoints with the writer, by number, with the
  // snapshot each confirms.
  size_t copiesAwaited_ = 0;
  telemetry::Ts copyTag_ = 0;
  telemetry::Ts mustTag_ = 0;
  std::deque<std::pair<uint64_t, telemetry::Ts>> confirms_;
  std::atomic<bool> awaiting_{false};

  // Before the writer, which adds to it until it is destroyed.
  std::atomic<uint64_t> checkpointFailures_{0};
  // Null without checkpoints; live as long as the task.
  std::unique_ptr<CheckpointWriter> checkpoints_;
  std::unique_ptr<CheckpointBuilder> builder_;
  uint64_t prevCheckpointFailures_ = 0;

  // Kept across runs.
  uint64_t prevRequestCount_ = 0;
  uint64_t prevMetricsBytes_ = 0;
  uint64_t prevOtherBytes_ = 0;
  IngestLossTotals prevLosses_;
  std::unordered_map<std::string, uint64_t> prevTotals_;  // by name
  uint64_t seriesLimitDrops_ = 0;  // observations dropped by the series bounds, since the last tick
  uint64_t refusedTotal_ = 0;      // the same, since the task was made

  // What SeriesHeld reads.
  std::atomic<uint64_t> heldSeries_{0};
  std::atomic<uint64_t> heldLargestHost_{0};
  std::atomic<uint64_t> heldRefused_{0};
  std::atomic<telemetry::Ts> heldLastFlush_{0};
};

}  // namespace rdz::accumulate
