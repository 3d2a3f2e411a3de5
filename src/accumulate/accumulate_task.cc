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
                       static_cast<double>(cur.refusedConnections - prevLosses_.refusedConnections), telemetry::kCounter,
                       t));
    prevLosses_ = cur;
  }
  list.push_back(obs(own, kSeriesLimitDrops, static_cast<double>(seriesLimitDrops_), telemetry::kCounter, t));
  seriesLimitDrops_ = 0;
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

void AccumulateTask::accumulate(Incoming& incoming, Outbound& outbound, health::State& state) {
  metricsSeen_ = 0;
  seenHosts_.clear();
  quietSeconds_ = 0;
  lastSnapshot_ = 0;

  std::unique_ptr<Aggregator> aggr = start();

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
    std::optional<Batch> batch;
    std::optional<base::WallTime> tick;
    int fired = base::Select(OnRecv(incoming, batch), OnRecv(ticks, tick));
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
    // accumulating.
    const Ts at = telemetry::FloorTo(t - opts_.snapshotBackoff, 60);
    if (at > lastSnapshot_) {
      std::vector<telemetry::ObservationMatrix> matrices = aggr->Snapshot(at);
      lastSnapshot_ = at;
      if (uint64_t dropped = aggr->TakeSeriesLimitDrops(); dropped > 0) {
        seriesLimitDrops_ += dropped;
        log::Warnf("accumulate: series limit reached, %d observations dropped", dropped);
      }
      if (aggr->SeenDelayed() && opts_.expandBacklog) opts_.expandBacklog();
      for (auto& m : matrices) outbound.Send(std::move(m));
    }
  }

  log::Println("accumulate: incoming closed; saving state");
  if (!opts_.saveFile.empty()) SaveStateFile(*aggr, opts_.saveFile);
}

}  // namespace rdz::accumulate
