/*
 * Turns metric matrices into work units and feeds them, oldest first, to the queue of the sender.
 * One loop selects over four queues: matrices from outbound are split into groups and join the
 * backlog through queuePending, retries return to its front through pushToFront, a send tick packs
 * units and hands out as many as dispatch has room for, and the close of closeDispatch starts the
 * final flush. What the backlog cannot hold goes to the archive. The backlog is used without a
 * lock, so no other thread may touch it while the loop runs.
 */
#include "delivery/dispatcher.h"

#include <optional>
#include <utility>

#include "log/log.h"

namespace rdz::delivery {

using api::HostMetrics;

namespace {

// The caller name of what the closing dispatcher archives.
constexpr const char* kClosingCaller = "dispatcher(closing)";
// Why the closing dispatcher archives units.
constexpr const char* kStopping = "stopping";
constexpr const char* kSenderEnded = "the sender ended";

// Closes the dispatch queue when the task body ends, whichever way it ends.
class CloseOnExit {
 public:
  explicit CloseOnExit(Dispatcher::Units& ch) : ch_(ch) {}
  // When the loop returns normally the flush has closed the queue already, so Close has to accept
  // a second call.
  ~CloseOnExit() { ch_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Dispatcher::Units& ch_;
};

}  // namespace

// Sums the entries of Metrics over the hosts: two hosts with 3 and 4 entries give 7. This is the
// size that queuePending holds against the limit.
int64_t getMetricsCount(const std::vector<HostMetrics>& list) {
  int64_t n = 0;
  for (const auto& hm : list) n += static_cast<int64_t>(hm.Metrics.size());
  return n;
}

Dispatcher::Dispatcher(DispatcherOptions options) : opts_(std::move(options)) {}

// Hands out at most one spooled unit per call, and none while apiUp reports false; an unset apiUp
// counts as up.
void Dispatcher::handOutSpooled(Units& dispatch) {
  if (opts_.spool == nullptr || (opts_.apiUp && !opts_.apiUp())) return;
  std::optional<PendingUnit> unit = opts_.spool->Take();
  if (!unit) return;
  // Read before the move below, because Release needs the name if the queue has no room.
  const std::string name = unit->SpoolName();
  if (!dispatch.TrySend(std::move(*unit))) {
    opts_.spool->Release(name);  // the next tick tries again
    return;
  }
  observe(DispatcherStep::kHandedOut);
}

// Makes the unit ready to send. On false the unit is lost, already logged and counted as a
// discard, so the caller must drop it and not archive it as well.
bool Dispatcher::pack(PendingUnit& unit) const {
  if (unit.IsPacked()) return true;
  // Stands after the IsPacked check so that a retry, which comes back packed, does not add its
  // series a second time.
  if (opts_.obsPerHost != nullptr) opts_.obsPerHost->updateObsPerHost(unit.Raw());
  if (auto err = unit.Pack([this](const auto& l) { return opts_.metrics.GetSeriesCompressed(l); }); !err.ok()) {
    log::Warnln("compressing workunit failed, discarding:", err->message(), DescribeLoss(unit.Raw(), {}));
    opts_.archive->CountDiscard();
    return false;
  }
  return true;
}

// The way into the backlog when there is a spool. Each group becomes a unit of its own and is
// packed at once, so nothing is ever appended to a unit that has been journaled.
void Dispatcher::queueWithCopy(SeriesGroup group, Pending& pending) {
  PendingUnit unit = NewPendingUnit(std::move(group));
  if (!pack(unit)) return;
  // A failed copy does not stop delivery: the unit is queued without one. This relies on Journal
  // leaving the unit intact when it returns an error.
  auto copied = opts_.spool->Journal(std::move(unit));
  if (copied) {
    unit = std::move(*copied);
  } else {
    log::Warnln("dispatcher: no copy of the unit in the spool, a crash would lose it:", copied.error().message(),
                unit.GetComment());
  }
  // Room is made before the push, so the bound holds: with Len 5 and five units waiting, the
  // oldest leaves and the new one makes five again.
  if (static_cast<int64_t>(pending.size()) >= opts_.backlog->Len()) {
    PendingUnit oldest = std::move(pending.front());
    pending.pop_front();
    opts_.archive->Go(std::move(oldest), "queuePending", "backlog full");
  }
  pending.push_back(std::move(unit));
  if (pending.size() > 1) log::Println("queuePending:", pending.size() - 1, "sample(s) in backlog");
}

// Without a spool, small groups are gathered in the last unit for as long as it is unpacked and
// below the limit; packing is put off until the unit is full or about to be sent. An empty group
// adds nothing.
void Dispatcher::queuePending(SeriesGroup group, Pending& pending) {
  const int64_t count = getMetricsCount(group);
  if (count == 0) return;
  if (opts_.spool != nullptr) {
    queueWithCopy(std::move(group), pending);
    return;
  }
  if (pending.empty()) {
    pending.push_back(NewPendingUnit(std::move(group)));
    return;
  }
  // Appending is tried only below the bound. At the bound the group gets a unit of its own and
  // pushes out the oldest, even if the last unit had space.
  if (static_cast<int64_t>(pending.size()) < opts_.backlog->Len()) {
    PendingUnit& last = pending.back();
    if (!last.IsPacked()) {
      const int64_t lastCount = getMetricsCount(last.Raw());
      const int64_t limit = opts_.limit->Get();
      // With a limit of 1000 and 600 in the last unit, 400 more still join it, while 401 get it
      // packed and start a new one.
      if (lastCount + count > limit) {
        if (!pack(last)) {
          // The failed unit is the last one, and its loss has been reported by pack; the reference
          // must not be used after this.
          pending.pop_back();
        } else {
          log::Println("compressed workunit:", last.GetComment());
        }
      } else {
        log::Debugf("queuePending: appending newObservations to the last element of pending, len: %d + %d == %d <= %d",
                    lastCount, count, lastCount + count, limit);
        last.Append(std::move(group));
        return;
      }
    }
    const size_t before = pending.size();
    pending.push_back(NewPendingUnit(std::move(group)));
    log::Println("queuePending:", before, "sample(s) in backlog");
    return;
  }
  // The backlog is full: the oldest unit leaves for the archive.
  PendingUnit oldest = std::move(pending.front());
  pending.pop_front();
  opts_.archive->Go(std::move(oldest), "queuePending", "backlog full");
  pending.push_back(NewPendingUnit(std::move(group)));
}

// Returns a unit to the head of the backlog, which keeps the order oldest first. When the backlog
// is full it is this unit that goes to the archive, not one of the newer ones waiting.
void Dispatcher::pushToFront(PendingUnit unit, Pending& pending) {
  const size_t n = pending.size();
  if (static_cast<int64_t>(n) < opts_.backlog->Len()) {
    pending.push_front(std::move(unit));
    if (n >= 1) log::Println("pushToFront:", n, "sample(s) in backlog");
    return;
  }
  opts_.archive->Go(std::move(unit), "pushToFront", "backlog full");
}

void Dispatcher::dispatcher(Chan<telemetry::Ts>& sendTick, Outbound& outbound, Pending& pending, Units& dispatch,
                            Units& retries, Signal& closeDispatch, health::State& state, Signal* abandon) {
  CloseOnExit closeDispatchQueue(dispatch);
  // A flag falls when its queue reports closed, and the Select is then given null for it; a closed
  // queue would otherwise be ready on every turn and keep the loop spinning.
  bool outboundOpen = true, retriesOpen = true, closeOpen = true, tickOpen = true;
  bool closing = false;
  uint32_t emptyTicks = 0;

  // The shutdown flush: every unit of the backlog goes to the sender, oldest
  // first, waiting for room each time; then the sender is told there is no
  // more. Units that meet a dispatch queue closed by an earlier run of this
  // task are archived instead; once the exit gives up waiting (`abandon`),
  // the rest are written off.
  auto startClosing = [&] {
    // From here on matrices and retries bypass pending, since no later tick would drain it.
    closing = true;
    bool abandoned = false;
    while (!pending.empty()) {
      PendingUnit unit = std::move(pending.front());
      pending.pop_front();
      if (abandoned) {
        opts_.archive->GiveUp(std::move(unit), kClosingCaller, kExitTimeLimitReached);
        continue;
      }
      if (dispatch.Closed()) {
        opts_.archive->timedDumpToS3(unit, kClosingCaller, kSenderEnded);
        continue;
      }
      if (!pack(unit)) continue;
      std::optional<std::monostate> gone;
      bool sent = false;
      // The unit stays here unless its send case fires with sent.
      int which = Select(OnSend(dispatch, unit, &sent), OnRecv(abandon, gone));
      if (which == 0 && sent) {
        observe(DispatcherStep::kHandedOut);
      } else if (which == 0) {  // dispatch was closed meanwhile
        opts_.archive->timedDumpToS3(unit, kClosingCaller, kSenderEnded);
      } else {
        abandoned = true;
        opts_.archive->GiveUp(std::move(unit), kClosingCaller, kExitTimeLimitReached);
      }
    }
    dispatch.Close();
  };

  for (;;) {
    // Both queues are read until they are closed, so a retry sent back during or after the flush
    // still reaches the archive.
    if (closing && !outboundOpen && !retriesOpen) return;

    std::optional<telemetry::ObservationMatrix> matrix;
    std::optional<PendingUnit> retry;
    std::optional<std::monostate> closed;
    std::optional<telemetry::Ts> tick;
    int which =
        Select(OnRecv(outboundOpen ? &outbound : nullptr, matrix), OnRecv(retriesOpen ? &retries : nullptr, retry),
               OnRecv(closeOpen ? &closeDispatch : nullptr, closed), OnRecv(tickOpen ? &sendTick : nullptr, tick));
    switch (which) {
      case 0:
        // An empty optional in the case that fired means the queue was closed, here and in the
        // cases below.
        if (!matrix) {
          log::Debugln("dispatcher: outbound closed");
          outboundOpen = false;
          observe(DispatcherStep::kOutboundClosed);
        } else if (closing) {
          log::Warnln("dispatcher: newMatrix archived while closing");
          // The groups are archived one by one as they come; no backlog is left in which they
          // could be merged.
          for (auto& group : buildSeries(*matrix, *opts_.limit, opts_.maxQueryMetrics)) {
            opts_.archive->timedDumpToS3(NewPendingUnit(std::move(group)), kClosingCaller, kStopping);
          }
          observe(DispatcherStep::kMatrix);
        } else {
          for (auto& group : buildSeries(*matrix, *opts_.limit, opts_.maxQueryMetrics)) {
            queuePending(std::move(group), pending);
          }
          observe(DispatcherStep::kMatrix);
        }
        break;

      case 1:
        if (!retry) {
          log::Debugln("dispatcher: retries closed");
          retriesOpen = false;
          observe(DispatcherStep::kRetriesClosed);
        } else if (closing) {
          log::Warnln("dispatcher: retry archived while closing");
          opts_.archive->timedDumpToS3(*retry, kClosingCaller, kStopping);
          observe(DispatcherStep::kRetry);
        } else {
          pushToFront(std::move(*retry), pending);
          observe(DispatcherStep::kRetry);
        }
        break;

      case 2:
        log::Debugln("dispatcher: closeDispatch closed");
        closeOpen = false;
        // If the send ticks ended first, the flush has been done already and must not run again.
        if (!closing) {
          // Matrices already on outbound join the backlog before the flush:
          // the stop closes closeDispatch once the accumulate task's last
          // snapshot is there.
          while (outboundOpen) {
            std::optional<telemetry::ObservationMatrix> m = outbound.TryRecv();
            // Nothing received ends this loop but leaves outboundOpen set; the main Select finds
            // out whether the queue is closed or was merely empty.
            if (!m) break;
            for (auto& group : buildSeries(*m, *opts_.limit, opts_.maxQueryMetrics)) {
              queuePending(std::move(group), pending);
            }
            observe(DispatcherStep::kMatrix);
          }
          startClosing();
        }
        observe(DispatcherStep::kCloseDispatch);
        break;

      case 3:
        if (!tick) {
          tickOpen = false;
          if (!closing) {
            // The send ticks ended before the shutdown flush: flush now, so
            // that the backlog still reaches the sender.
            log::Warnln("dispatcher: ticker closed before dispatch");
            startClosing();
          }
          observe(DispatcherStep::kTickClosed);
          break;
        }
        if (closing) {
          // Nothing is handed out any more; the task leaves once the sender
          // and the accumulate task have closed their queues.
          observe(DispatcherStep::kTick);
          break;
        }
        if (!pending.empty()) {
          // Tested before the reset, so the message appears only after a streak long enough to
          // have been reported as a problem.
          if (emptyTicks >= 3) log::Println("dispatcher: pending no longer empty");
          emptyTicks = 0;
        } else {
          ++emptyTicks;
        }
        {
          bool ok = true;
          while (!pending.empty()) {
            PendingUnit unit = std::move(pending.front());
            pending.pop_front();
            // The unit has left pending already, so one that cannot be packed is simply skipped
            // and does not block those behind it.
            if (!pack(unit)) continue;
            if (!dispatch.TrySend(std::move(unit))) {
              // TrySend leaves the unit alone when it cannot take it.
              log::Println("dispatcher: dispatch queue is full, will re-attempt observations dispatch later");
              // Back at the front it keeps its place, and it is packed now, so the next tick does
              // not compress it again.
              pushToFront(std::move(unit), pending);
              ok = false;
              break;
            }
            observe(DispatcherStep::kHandedOut);
          }
          // Spooled units get their turn only when the whole backlog went out, so they never take
          // room from newer data that is waiting.
          if (ok) handOutSpooled(dispatch);
          // A full dispatch queue counts as not ok at once, an empty backlog only from the third
          // tick in a row: emptyTicks of 1 and 2 still pass.
          state.CondOk(ok && emptyTicks < 3);
        }
        // Units can be left here only if the queue was full, because the loop above otherwise runs
        // until pending is empty.
        if (!pending.empty()) {
          log::Printf("dispatcher: %d samples remaining in queue after dispatch", pending.size());
        } else if (emptyTicks >= 3) {
          log::Warnln("dispatcher: pending empty", emptyTicks, "ticks in a row");
        }
        observe(DispatcherStep::kTick);
        break;

      default:
        break;
    }
  }
}

}  // namespace rdz::delivery
