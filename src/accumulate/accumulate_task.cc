#include "accumulate/accumulate_task.h"

#include <chrono>

#include "accumulate/state_file.h"
#include "base/panic.h"
#include "log/log.h"
#include "ticker/ticker.h"

namespace rdz::accumulate {

using telemetry::Batch;
using telemetry::Ts;

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTickPeriod = 1s;
constexpr base::Duration kTickOffset = 200ms;
constexpr uint32_t kQuietErrorAfter = 60;
// Batches taken from the incoming queue without waiting, after one that
// was waited for.
constexpr int kDrainBatches = 256;
// How long the exit save waits for delivery to copy the last snapshot's
// minutes (it confirms them all the same).
constexpr auto kCopiesAtExit = std::chrono::seconds(2);

telemetry::Observation obs(uint64_t host, const char* name, double value, uint8_t type, Ts t) {
  telemetry::Observation o;
  o.Host = host;
  o.Name = name;
  o.Value = value;
  o.Type = type;
  o.Timestamp = t;
  return o;
}

}  // namespace

AccumulateTask::AccumulateTask(AccumulateOptions options)
    : opts_(std::move(options)), clock_(opts_.clock ? opts_.clock : base::RealClock()) {
  if (opts_.logger == nullptr) throw Panic("the accumulate task needs a logger");
  if (opts_.checkpointInterval > 0 && !opts_.saveFile.empty()) {
    checkpoints_ = std::make_unique<CheckpointWriter>(opts_.saveFile, &checkpointFailures_);
    builder_ = std::make_unique<CheckpointBuilder>(kCheckpointLevel, opts_.checkpointSliceBytes);
  }
}

bool AccumulateTask::CheckpointIdle() {
  return !checkpoints_ || (!holding_.load() && !awaiting_.load() && !building_.load() && !checkpoints_->Busy());
}

CheckpointWriter::Counts AccumulateTask::Checkpoints() {
  return checkpoints_ ? checkpoints_->counts() : CheckpointWriter::Counts{};
}

void AccumulateTask::beginCheckpoint(Aggregator& aggr, bool must) {
  builder_->Begin(aggr);
  buildingMust_ = must;
  building_.store(true);
}

void AccumulateTask::buildSlice(Aggregator& aggr, Outbound& outbound) {
  auto step = builder_->Step(aggr);
  if (step && *step == Aggregator::RecordStep::kMore) return;
  building_.store(false);
  if (!step) {
    checkpointFailures_.fetch_add(1);
    log::Warnln("accumulate: checkpoint failed:", step.error().message());
    // Without the checkpoint the held minutes go out as they would have
    // without checkpoints.
    if (buildingMust_ && copyMode()) {
      opts_.confirm(mustTag_);
    } else if (buildingMust_) {
      sendHeld(outbound);
    }
    return;
  }
  if (*step == Aggregator::RecordStep::kAbandoned) {
    // A snapshot that flushed made it useless. A periodic checkpoint comes
    // again in its time; the one that held minutes wait for starts over,
    // with the flush records of both snapshots (in copy mode once the new
    // snapshot's copies are on disk).
    if (buildingMust_ && (!copyMode() || copiesAwaited_ == 0)) {
      mustTag_ = copyTag_;
      beginCheckpoint(aggr, true);
    }
    return;
  }
  if (buildingMust_ && copyMode()) {
    confirms_.emplace_back(checkpoints_->Submit(builder_->Take()), mustTag_);
    updateAwaiting();
  } else if (buildingMust_) {
    checkpoints_->Submit(builder_->Take());
    heldSubmitted_ = true;
  } else {
    checkpoints_->Offer(builder_->Take());
  }
}

void AccumulateTask::copiesDone(Aggregator& aggr) {
  // A checkpoint of the state after the snapshot, now that its minutes
  // have their copies on disk: with it written, a restart no longer
  // flushes them again, and delivery may post them.
  mustTag_ = copyTag_;
  beginCheckpoint(aggr, true);
}

void AccumulateTask::confirmUpTo(uint64_t written) {
  while (!confirms_.empty() && confirms_.front().first <= written) {
    opts_.confirm(confirms_.front().second);
    confirms_.pop_front();
  }
  updateAwaiting();
}

void AccumulateTask::periodicCheckpoint(Aggregator& aggr, Ts t) {
  // A clock set back must not postpone the checkpoints until it catches up.
  if (nextCheckpoint_ > t + opts_.checkpointInterval) nextCheckpoint_ = t;
  if (t < nextCheckpoint_) return;
  nextCheckpoint_ = t + opts_.checkpointInterval;
  // The state is serialised a slice per turn of the loop from here on,
  // each series as it stands at its turn. Skipped (and counted) while the
  // previous checkpoint is still being built or written.
  // In copy mode none is written while copies are awaited: it would record
  // as flushed minutes whose copies are not on disk yet.
  if (building_.load() || checkpoints_->Busy() || copiesAwaited_ > 0) {
    checkpoints_->NoteSkipped();
    return;
  }
  beginCheckpoint(aggr, false);
}

void AccumulateTask::releaseHeld(Outbound& outbound) {
  if (!holding_.load()) return;
  checkpoints_->WaitIdle();
  // Drop the announcement of the checkpoint just waited for.
  while (checkpoints_->Done().TryRecv()) {
  }
  sendHeld(outbound);
}

void AccumulateTask::sendHeld(Outbound& outbound) {
  for (auto& m : held_) outbound.Send(std::move(m));
  held_.clear();
  heldSubmitted_ = false;
  holding_.store(false);
}

std::unique_ptr<Aggregator> AccumulateTask::start() {
  log::Logger& logger = *opts_.logger;
  auto aggr = std::make_unique<Aggregator>(logger, clock_);
  if (!opts_.saveFile.empty() && !LoadStateFile(*aggr, opts_.saveFile)) {
    // A failed load leaves the aggregator as it was; start from a new one
    // all the same, so that nothing of the attempt remains.
    aggr = std::make_unique<Aggregator>(logger, clock_);
  }
  aggr->DelayedMetrics = {"aws.", "gcp."};
  return aggr;
}

Batch AccumulateTask::selfMetrics(Ts t) {
  const uint64_t own = opts_.hostId;
  RequestStats st = opts_.getStats ? opts_.getStats() : RequestStats{};
  const uint64_t R = st.requests, B = st.bytes, M = st.metricsBytes;

  Batch list;
  list.push_back(obs(own, kBeacon, 1, telemetry::kGauge, t));
  list.push_back(obs(own, kMetricsSeen, static_cast<double>(metricsSeen_), telemetry::kGauge, t));
  list.push_back(obs(own, kReqCount, static_cast<double>(R), telemetry::kDerivative, t));
  list.push_back(obs(own, kAllReqCount, static_cast<double>(R - prevRequestCount_), telemetry::kCounter, t));
  prevRequestCount_ = R;

  double other = static_cast<double>((B - M) - prevOtherBytes_);
  if (M != prevMetricsBytes_) {
    const uint64_t delta = M - prevMetricsBytes_;
    prevMetricsBytes_ = M;
    if (opts_.takeObsPerHost) {
      auto table = opts_.takeObsPerHost();
      uint64_t total = 0;
      for (const auto& [host, n] : table) total += n;
      if (total > 0) {
        const double perSeries = static_cast<double>(delta) / static_cast<double>(total);
        for (const auto& [host, n] : table) {
          double share = static_cast<double>(n) * perSeries;
          if (host == own) {
            other += share;
          } else {
            list.push_back(obs(host, kAllBytesSent, share, telemetry::kCounter, t));
          }
          list.push_back(obs(host, kMetricsBytesSent, share, telemetry::kGauge, t));
        }
      }
    }
  }
  if (other > 0) {
    prevOtherBytes_ = B - M;
    list.push_back(obs(own, kTotalBytesSent, other, telemetry::kGauge, t));
    list.push_back(obs(own, kAllBytesSent, other, telemetry::kCounter, t));
  }
  if (opts_.getLosses) {
    // Counters of what the listeners lost since the last tick.
    const IngestLossTotals cur = opts_.getLosses();
    list.push_back(
        obs(own, kKernelDrops, static_cast<double>(cur.kernelDrops - prevLosses_.kernelDrops), telemetry::kCounter, t));
    list.push_back(
        obs(own, kTruncated, static_cast<double>(cur.truncated - prevLosses_.truncated), telemetry::kCounter, t));
    list.push_back(
        obs(own, kQueueFull, static_cast<double>(cur.queueFull - prevLosses_.queueFull), telemetry::kCounter, t));
    list.push_back(
        obs(own, kBadInput, static_cast<double>(cur.badInput - prevLosses_.badInput), telemetry::kCounter, t));
    list.push_back(obs(own, kRefusedConnections,
                       static_cast<double>(cur.refusedConnections - prevLosses_.refusedConnections),
                       telemetry::kCounter, t));
    prevLosses_ = cur;
  }
  list.push_back(obs(own, kSeriesLimitDrops, static_cast<double>(seriesLimitDrops_), telemetry::kCounter, t));
  seriesLimitDrops_ = 0;
  const uint64_t failures = checkpointFailures_.load();
  list.push_back(
      obs(own, kCheckpointFailures, static_cast<double>(failures - prevCheckpointFailures_), telemetry::kCounter, t));
  prevCheckpointFailures_ = failures;
  if (opts_.getTotals) {
    for (const NamedTotal& n : opts_.getTotals()) {
      uint64_t& prev = prevTotals_[n.name];
      list.push_back(obs(own, n.name, static_cast<double>(n.total - prev), telemetry::kCounter, t));
      prev = n.total;
    }
  }
  if (!seenHosts_.empty()) {
    for (uint64_t h : seenHosts_) {
      if (h != 0 && h != own) list.push_back(obs(h, kBeacon, 1, telemetry::kGauge, t));
    }
    seenHosts_.clear();
  }
  return list;
}

void AccumulateTask::addBatch(Aggregator& aggr, const Batch& batch) {
  if (opts_.incomingBytes != nullptr) opts_.incomingBytes->Give(batch.MemoryBytes());
  if (batch.empty()) return;
  metricsSeen_ += static_cast<int64_t>(batch.size());
  aggr.Add(batch, opts_.hostId);
  uint64_t last = 0;
  for (const telemetry::ObservationView o : batch) {
    // Batches mostly come from one host: skip the set for repeats.
    if (o.Host != last || seenHosts_.empty()) {
      seenHosts_.insert(o.Host);
      last = o.Host;
    }
  }
}

void AccumulateTask::publishHeld(const Aggregator& aggr) {
  heldSeries_.store(aggr.Series().size(), std::memory_order_relaxed);
  heldLargestHost_.store(aggr.LargestHostSeries(), std::memory_order_relaxed);
  heldRefused_.store(refusedTotal_ + aggr.SeriesLimitDrops(), std::memory_order_relaxed);
  heldLastFlush_.store(aggr.LastFlush(), std::memory_order_relaxed);
}

AccumulateTask::Held AccumulateTask::SeriesHeld() const {
  return Held{heldSeries_.load(std::memory_order_relaxed), heldLargestHost_.load(std::memory_order_relaxed),
              heldRefused_.load(std::memory_order_relaxed), heldLastFlush_.load(std::memory_order_relaxed)};
}

void AccumulateTask::accumulate(Incoming& incoming, Outbound& outbound, health::State& state) {
  metricsSeen_ = 0;
  seenHosts_.clear();
  quietSeconds_ = 0;
  lastSnapshot_ = 0;
  held_.clear();
  holding_.store(false);
  heldSubmitted_ = false;
  building_.store(false);
  copiesAwaited_ = 0;
  confirms_.clear();
  updateAwaiting();
  // Reports left over from a run that ended by a fault.
  if (opts_.copied != nullptr) {
    while (opts_.copied->TryRecv()) {
    }
  }

  // A run after one that ended by a fault reads the last checkpoint, once
  // its writer is done with it.
  if (checkpoints_) checkpoints_->WaitIdle();
  std::unique_ptr<Aggregator> aggr = start();
  // After a start from a saved state the first checkpoint comes at the
  // first tick: the file was deleted when it was read, and a crash right
  // after the restart must not lose what it held.
  bool firstTick = true;
  const bool loaded = !aggr->Series().empty();
  if (opts_.stateLoaded) opts_.stateLoaded(loaded ? std::optional<Ts>(aggr->LastFlush()) : std::nullopt);

  auto tk = ticker::New(kTickPeriod, kTickOffset, clock_);
  auto sub = tk->Subscribe("snapshotter");
  struct TickerGuard {
    std::shared_ptr<ticker::Ticker> tk;
    std::shared_ptr<ticker::Subscriber> sub;
    ~TickerGuard() {
      sub->Unsubscribe();
      tk->Stop();
    }
  } guard{tk, sub};

  ticker::TickChan* ticks = &sub->C();
  for (;;) {
    // A checkpoint under way takes one slice per turn, whether or not
    // anything else is waiting: batches and ticks are taken in between.
    if (building_.load()) buildSlice(*aggr, outbound);
    std::optional<Batch> batch;
    std::optional<base::WallTime> tick;
    std::optional<uint64_t> written;
    std::optional<Ts> copied;
    Chan<uint64_t>* done =
        (copyMode() ? !confirms_.empty() : holding_.load() && heldSubmitted_) ? &checkpoints_->Done() : nullptr;
    Chan<Ts>* copies = copyMode() && copiesAwaited_ > 0 ? opts_.copied : nullptr;
    int fired = building_.load() ? base::TrySelect(OnRecv(incoming, batch), OnRecv(ticks, tick), OnRecv(done, written),
                                                   OnRecv(copies, copied))
                                 : base::Select(OnRecv(incoming, batch), OnRecv(ticks, tick), OnRecv(done, written),
                                                OnRecv(copies, copied));
    if (fired == base::kSelectDefault) continue;
    if (fired == 2) {
      // The checkpoint after the snapshot is on disk: hand the minutes over
      // (in copy mode: let delivery post them).
      if (copyMode()) {
        if (written) confirmUpTo(*written);
      } else {
        releaseHeld(outbound);
      }
      continue;
    }
    if (fired == 3) {
      if (copied && --copiesAwaited_ == 0) copiesDone(*aggr);
      updateAwaiting();
      continue;
    }
    if (fired == 0) {
      if (!batch) break;  // closed and drained
      addBatch(*aggr, *batch);
      // Take what else is queued before waiting again: every wait that a
      // listener's hand-over ends costs a context switch. Bounded, so that
      // a tick is never held up for long.
      for (int i = 0; i < kDrainBatches; ++i) {
        std::optional<Batch> more = incoming.TryRecv();
        if (!more) break;
        addBatch(*aggr, *more);
      }
      continue;
    }
    if (!tick) {
      // The ticker stopped under us: keep draining, without snapshots.
      log::Warnln("accumulate: ticker closed");
      ticks = nullptr;
      continue;
    }

    const Ts t = telemetry::FromTimePoint(*tick);
    Batch self = selfMetrics(t);
    aggr->Add(self, opts_.hostId);

    if (metricsSeen_ > 0) {
      state.Ok();
      quietSeconds_ = 0;
      metricsSeen_ = 0;
    } else {
      ++quietSeconds_;
      if (quietSeconds_ < kQuietErrorAfter) {
        state.Warn("");
      } else {
        state.Error("");
        if (quietSeconds_ % kQuietErrorAfter == 0) {
          log::Warnln("accumulate: no metrics in the past", quietSeconds_, "seconds");
        }
      }
    }

    // Once a minute, snapshot at the start of the minute `snapshotBackoff`
    // seconds ago: every minute before it is complete, the one it starts
    // stays open. The first tick of a run (after a restart, at any second)
    // and a tick that follows lost ones snapshot at that start too, not at
    // the second they happen to come: the minute under way keeps
    // accumulating. A run that starts within the backoff of a minute's
    // start waits for the snapshot of the minute before (at the end of the
    // backoff) rather than taking it now: a snapshot at an earlier minute
    // would flush the seconds of the one under way.
    const Ts at = telemetry::FloorTo(t - opts_.snapshotBackoff, 60);
    if (lastSnapshot_ == 0 && at < telemetry::FloorTo(t, 60)) lastSnapshot_ = at;
    if (at > lastSnapshot_) {
      std::vector<telemetry::ObservationMatrix> matrices = aggr->Snapshot(at);
      lastSnapshot_ = at;
      if (uint64_t dropped = aggr->TakeSeriesLimitDrops(); dropped > 0) {
        seriesLimitDrops_ += dropped;
        refusedTotal_ += dropped;
        log::Warnf("accumulate: series limit reached, %d observations dropped", dropped);
      }
      if (aggr->SeenDelayed() && opts_.expandBacklog) opts_.expandBacklog();
      for (auto& m : matrices) m.FlushedAt = at;
      if (opts_.copied != nullptr && !checkpoints_ && opts_.confirm) opts_.confirm(at);
      if (copyMode() && !matrices.empty()) {
        // The minutes go to delivery now; the checkpoint that records them
        // as flushed waits until delivery has their copies on disk (see
        // copiesDone), so that a crash at any moment leaves them either in
        // the state or in the spool. A checkpoint under way was abandoned
        // by this snapshot.
        copiesAwaited_ += matrices.size();
        copyTag_ = at;
        updateAwaiting();
        for (auto& m : matrices) outbound.Send(std::move(m));
        nextCheckpoint_ = t + opts_.checkpointInterval;
      } else if (checkpoints_ && !matrices.empty()) {
        // The flushed minutes go to delivery only once a checkpoint of the
        // state after the snapshot is on disk: its flush records keep a
        // restart from that checkpoint from flushing them again. A crash
        // between that checkpoint and the hand-over loses the minutes (a
        // window of milliseconds); the reverse order would deliver them
        // twice after a crash in between, from the checkpoint before the
        // snapshot. Intake goes on while the checkpoint is built and
        // written. Minutes still held go first: once their checkpoint is
        // with the writer, after it is written; while it is still being
        // built (the snapshot abandoned it), with the new one, which holds
        // the flush records of both.
        if (heldSubmitted_) releaseHeld(outbound);
        for (auto& m : matrices) held_.push_back(std::move(m));
        holding_.store(true);
        beginCheckpoint(*aggr, true);
        nextCheckpoint_ = t + opts_.checkpointInterval;
      } else {
        for (auto& m : matrices) outbound.Send(std::move(m));
      }
    }
    if (checkpoints_) {
      if (firstTick && !loaded) nextCheckpoint_ = t + opts_.checkpointInterval;
      periodicCheckpoint(*aggr, t);
    }
    firstTick = false;
    publishHeld(*aggr);
    if (opts_.onTick) opts_.onTick(t, aggr->Series().size());
  }

  if (copyMode()) {
    // The exit save records every snapshot as flushed: it waits (a little)
    // for their copies, then confirms them all.
    const auto until = std::chrono::steady_clock::now() + kCopiesAtExit;
    while (copiesAwaited_ > 0) {
      std::optional<Ts> copied;
      if (base::SelectUntil(until, OnRecv(*opts_.copied, copied)) == base::kSelectTimeout || !copied) break;
      --copiesAwaited_;
    }
    building_.store(false);
    checkpoints_->WaitIdle();
    while (checkpoints_->Done().TryRecv()) {
    }
    log::Println("accumulate: incoming closed; saving state");
    if (!opts_.saveFile.empty()) SaveStateFile(*aggr, opts_.saveFile);
    confirms_.clear();
    copiesAwaited_ = 0;
    updateAwaiting();
    opts_.confirm(lastSnapshot_);
    return;
  }
  if (checkpoints_) {
    // The minutes of the last snapshot still go out, after the checkpoint
    // they wait for (finished here if still under way); a periodic one
    // under way is dropped, the exit save follows. The exit save must not
    // be overtaken by a checkpoint renamed after it.
    if (building_.load() && buildingMust_) {
      while (building_.load()) buildSlice(*aggr, outbound);
    }
    building_.store(false);
    releaseHeld(outbound);
    checkpoints_->WaitIdle();
  }
  log::Println("accumulate: incoming closed; saving state");
  if (!opts_.saveFile.empty()) SaveStateFile(*aggr, opts_.saveFile);
}

}  // namespace rdz::accumulate
