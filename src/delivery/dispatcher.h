// The backlog and the dispatcher task.
//
// The dispatcher sits between the accumulate task and the sender. It turns
// every snapshot matrix into groups of series (buildSeries), keeps them as
// work units in a bounded in-memory backlog (`pending`, oldest first),
// merging consecutive groups into one unit while they fit in one payload,
// hands the units to the sender once a minute on the send tick, takes back
// the units the sender failed to deliver, and at shutdown flushes what is
// left to the sender. It is the one place units are packed: each unit when
// it is closed for more series or handed out, whichever comes first, so the
// sender only ever sees packed units. A unit that finds no room in the backlog goes to the
// S3 archive, never silently away.
//
// The local spool (spool.h), when there is one, keeps a copy of every unit
// of the backlog until it ends (see queuePending), and is drained at a bounded
// pace: on each send tick, after the live units, one spooled unit (the
// oldest) is handed to the sender, while the sender reports that the API
// takes posts. It needs no part in the shutdown: a spooled unit stays in
// its file until the API has taken it.
//
// Shutdown: when `closeDispatch` is closed (or, out of order, when the send
// ticks end first) the dispatcher hands every unit of `pending` to the
// sender, closes `dispatch`, and from then on archives whatever still comes
// back on `retries` and every matrix that still arrives on `outbound`. It
// leaves once both of those queues are closed: the sender closes `retries`
// when it has ended, the accumulate task closes `outbound`.
//
// Threading: `pending` belongs to the dispatcher task alone; queuePending
// and pushToFront run inside it. The backlog bound, the payload limit and
// the per-host counts are shared records with their own locks. Archive
// uploads run in tasks of their own, each with its own copy of the series.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <variant>
#include <vector>

#include "api/services.h"
#include "base/chan.h"
#include "delivery/archive.h"
#include "delivery/backlog_bound.h"
#include "delivery/obs_per_host.h"
#include "delivery/payload_limit.h"
#include "delivery/series.h"
#include "delivery/spool.h"
#include "delivery/workunit.h"
#include "health/health.h"
#include "telemetry/ts.h"
#include "telemetry/vector.h"

namespace rdz::delivery {

// The backlog: oldest unit at the front.
using Pending = std::list<PendingUnit>;

// What the dispatcher has just handled (for tests that follow it).
enum class DispatcherStep {
  kMatrix,          // a matrix from outbound
  kOutboundClosed,  // outbound seen closed
  kRetry,           // a unit from retries
  kRetriesClosed,   // retries seen closed
  kCloseDispatch,   // closeDispatch seen closed
  kTick,            // a send tick
  kTickClosed,      // sendTick seen closed
  kHandedOut,       // one unit put on dispatch (reported before the step that did it)
};

struct DispatcherOptions {
  // The backlog bound: how many units `pending` may hold. Required.
  AggregatorBacklog* backlog = nullptr;
  // The payload limit that series building and merging read. Required.
  const PayloadLimit* limit = nullptr;
  // The metrics service whose GetSeriesCompressed packs units.
  api::MetricsService metrics{nullptr};
  // Where units that leave the backlog are archived. Required.
  Archive* archive = nullptr;
  // Counts the series of every unit packed (all are packed here); may be
  // null.
  ObsPerHost* obsPerHost = nullptr;
  // The max-query-metrics option (below 1: every key is sent).
  int64_t maxQueryMetrics = -1;
  // Called after each item the task body has handled; may be null.
  std::function<void(DispatcherStep)> observe;
  // The spool whose units are handed out one per send tick; may be null.
  Spool* spool = nullptr;
  // Whether the API takes posts now (the sender's ApiUp); null: always.
  std::function<bool()> apiUp;
};

// The number of series in a list.
int64_t getMetricsCount(const std::vector<api::HostMetrics>& list);

class Dispatcher {
 public:
  using Outbound = Chan<telemetry::ObservationMatrix>;
  using Units = Chan<PendingUnit>;
  using Signal = Chan<std::monostate>;

  explicit Dispatcher(DispatcherOptions options);

  // Adds one group from buildSeries: an empty group changes nothing; into an
  // empty backlog it goes as a new unit; while the backlog has room it is
  // merged into the last unit when that one is raw and both fit in one
  // payload, else the last unit is packed (counted into the per-host table
  // first; a unit that cannot be packed is discarded with a WARN line) and
  // the group starts a new unit; in a full backlog the oldest unit goes to
  // the archive (in a task of its own, caller "queuePending") and the group
  // becomes a new unit at the back. With a spool, every group is packed at
  // once into a unit of its own, and the spool keeps a copy of it until it
  // ends (Spool::Journal), so that a crash loses no unit of the backlog;
  // groups are then not merged.
  void queuePending(SeriesGroup group, Pending& pending);

  // Puts a unit back at the front of the backlog when there is room, else
  // archives it (in a task of its own, caller "pushToFront").
  void pushToFront(PendingUnit unit, Pending& pending);

  // The task body; see the header comment. Reports CondOk on `state` once
  // per send tick: not OK when the dispatch queue was full or the backlog
  // has been empty for three ticks or more. Closes `dispatch` on every way
  // out. When `abandon` (may be null) is closed while the shutdown flush
  // waits for room in `dispatch`, the units not yet handed out are written
  // off with a discard line each ("dispatcher(closing): discarding sample:
  // exit time limit reached ...") and the flush ends.
  void dispatcher(Chan<telemetry::Ts>& sendTick, Outbound& outbound, Pending& pending, Units& dispatch, Units& retries,
                  Signal& closeDispatch, health::State& state, Signal* abandon = nullptr);

 private:
  // queuePending with a spool.
  void queueWithCopy(SeriesGroup group, Pending& pending);
  // Hands the oldest spooled unit to the sender when there is one and the
  // API takes posts; a unit that finds dispatch full stays in the spool.
  void handOutSpooled(Units& dispatch);
  // The one place units are packed: a raw unit is counted into the
  // per-host table, then packed; one that cannot be packed is discarded
  // with a WARN line and counted (false: the caller drops it). A packed
  // unit is left alone.
  bool pack(PendingUnit& unit) const;
  void observe(DispatcherStep step) const {
    if (opts_.observe) opts_.observe(step);
  }

  DispatcherOptions opts_;
};

}  // namespace rdz::delivery
