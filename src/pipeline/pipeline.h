// The running pipeline: the queues between the long-running tasks, the
// records they share (payload limit, per-host table, archive, the byte bound
// of the incoming queue) and the tasks themselves, from the listeners'
// receivers to the sender, with the check-in loop and the event task beside
// them. It is built from one Services bundle, so the whole flow runs
// in-process on a fake clock with a scripted API in tests, and on the
// process defaults in the daemon.
//
//   listeners -> incoming -> accumulate -> outbound -> dispatcher -> dispatch -> sender -> API
//                                                     ^  (backlog)  <- retries <-'   '-> events -> event task
//                                                     '- sendTick <- send-tick task <- oneSec ticker
//
// With a spool directory in the Settings the pipeline opens the spool (a
// directory it cannot use is logged, and the pipeline runs without it): units
// the API cannot take go there when no S3 archive is configured, and the
// dispatcher hands them out again one per send tick.
//
// Start starts every task under the robust task runner; Stop is the exit
// sequence's clean-up in one readable order. A Pipeline is built once and
// lives until the process ends: the exit may give up on tasks that still
// run, and they keep what they use (the shared state is reference-counted).
//
// Threading: Start and Stop are called once each, from one thread; the
// accessors may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "accumulate/accumulate_task.h"
#include "agent/checkin.h"
#include "agent/events.h"
#include "agent/robust.h"
#include "agent/signals.h"
#include "api/client.h"
#include "base/clock.h"
#include "delivery/archive.h"
#include "delivery/backlog_bound.h"
#include "delivery/dispatcher.h"
#include "delivery/sender.h"
#include "delivery/spool.h"
#include "health/health.h"
#include "ingest/server.h"
#include "log/log.h"
#include "net/http.h"

namespace rdz::pipeline {

// How the pipeline is doing, reported after each tick of the accumulate
// task (see Services::pulse).
struct Pulse {
  telemetry::Ts second = 0;    // the tick
  size_t series = 0;           // the series the accumulator holds
  telemetry::Ts lastPost = 0;  // when the API last took a post of series; 0: not yet
};

// What the pipeline takes from the process: every clock reading, log line,
// task state, API request, archive upload and check-in goes through these.
// The daemon fills them with the process defaults (log::Default(),
// health::ProcessTable(), agent::ProcessCheckin(), api::ProcessStats());
// nothing in the pipeline reaches for those itself. What must outlive the
// pipeline is held by plain pointer: the process defaults are never freed.
struct Services {
  // Every timer, ticker and time stamp; null: the real clock.
  std::shared_ptr<base::Clock> clock;
  // The receivers' and the accumulator's log lines. Required.
  log::Logger* logger = nullptr;
  // The check-in states of the tasks. Required.
  health::TaskTable* tasks = nullptr;
  // The API client: series posts (through its transport) and its request
  // statistics for the self-metrics. Required.
  std::shared_ptr<api::Client> client;
  // Makes the archive's bucket; null: S3 buckets uploading through s3Http.
  delivery::BucketMaker makeBucket;
  // The HTTP client of the archive's S3 uploads (the daemon's: the process
  // default client). Required when makeBucket is null and the dump options
  // are set.
  std::shared_ptr<net::Client> s3Http;
  // Where the event task sends events. Required.
  std::shared_ptr<agent::EventClient> events;
  // The check-in the check-in loop sends; null: no check-in loop.
  agent::Checkin* checkin = nullptr;
  // Seconds since the process started (the sender's outage clock); null:
  // base::GetUptimeSeconds.
  std::function<uint32_t()> uptime;
  // The API client's request statistics for the self-metrics; null: none.
  std::function<accumulate::RequestStats()> requestStats;
  // Called on the accumulate task after each of its one-second ticks, so
  // never while that task is stuck; null: nothing. The daemon feeds the
  // service manager's watchdog and status line from it.
  std::function<void(const Pulse&)> pulse;
};

// The options the tasks read.
struct Settings {
  uint64_t hostId = 0;
  std::string apiToken;  // the check-in schedule's seed
  uint32_t snapshotBackoff = 5;
  std::string saveFile;              // empty: no state file
  uint32_t checkpointInterval = 10;  // seconds between checkpoints of the state; 0: none
  int64_t maxQueryMetrics = -1;
  delivery::DumpSettings dump;
  delivery::SpoolSettings spool;  // dir empty: no spool
  agent::RunOptions run;          // the robust runner of every task
  // Called after each item the dispatcher has handled (tests); may be null.
  std::function<void(delivery::DispatcherStep)> dispatcherSteps;
};

// The open listeners (null: off). The pipeline closes them in Stop; they
// must live as long as the process.
struct Listeners {
  ingest::Server* text = nullptr;
  ingest::Server* bin = nullptr;
  ingest::Server* unixGob = nullptr;
};

// The self-metrics of the delivery's degraded modes.
inline constexpr const char* kUnitsArchived = "agents.nr_aggregator.delivery.units_archived";
inline constexpr const char* kUnitsDiscarded = "agents.nr_aggregator.delivery.units_discarded";
inline constexpr const char* kUploadFailures = "agents.nr_aggregator.delivery.archive_upload_failures";
inline constexpr const char* kPayloadHalvings = "agents.nr_aggregator.delivery.payload_halvings";
inline constexpr const char* kRetries = "agents.nr_aggregator.delivery.retries";
inline constexpr const char* kSpoolWritten = "agents.nr_aggregator.delivery.spool_written";
inline constexpr const char* kSpoolSent = "agents.nr_aggregator.delivery.spool_sent";
inline constexpr const char* kSpoolDroppedBound = "agents.nr_aggregator.delivery.spool_dropped_bound";
inline constexpr const char* kSpoolDroppedAge = "agents.nr_aggregator.delivery.spool_dropped_age";
inline constexpr const char* kSpoolBadFiles = "agents.nr_aggregator.delivery.spool_bad_files";

class Pipeline {
 public:
  // `backlog` is the bound made at start-up from the options; it must live
  // as long as the process.
  Pipeline(Services services, Settings settings, delivery::AggregatorBacklog& backlog, Listeners listeners);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the tasks, in the order check-in loop, event task, send-tick
  // task, dispatcher, sender, receivers, accumulate task.
  void Start();

  // The clean-up of the exit sequence, in this order: close the listeners
  // and wait for their receivers (and for their last loss report); close
  // incoming and wait for the accumulate task to save its state and end;
  // close closeDispatch (the dispatcher takes what is left on outbound and
  // flushes its backlog to the sender); wait for the sender; wait for the archive uploads still running; stop the
  // one-second ticker and wait until every subscriber has left. Before each
  // wait `progress` names it. At `writeOffAt` whatever units are still on
  // their way are written off, one discard line each, and the waits go on
  // (the exit sequence then names the stage that took too long). Returns
  // true when no unit was lost on the way out.
  bool Stop(agent::ExitProgress& progress, std::chrono::steady_clock::time_point writeOffAt);

  // What the pipeline counted of its degraded modes, totals since it was
  // built. The same figures go out among the self-metrics (names in
  // kDegradedMetrics and in accumulate_task.h).
  struct Degraded {
    accumulate::IngestLossTotals ingest;  // the listeners' losses and refusals
    uint64_t unitsArchived = 0;
    uint64_t unitsDiscarded = 0;
    uint64_t uploadFailures = 0;  // archive uploads that failed (their units are among the discarded)
    uint64_t payloadHalvings = 0;
    uint64_t retries = 0;             // units returned by the sender for another try
    delivery::Spool::Totals spool;    // the spool's (all zero without one)
    uint64_t checkpointFailures = 0;  // checkpoints of the accumulator's state that were not written
  };
  Degraded Counters() const;

  // What the listeners and tasks keep of their work, as the operator's view
  // shows it: read from their counters and published figures (atomics and
  // short locks), never by stopping a task. Any thread.
  struct ListenerView {
    std::string name;  // "text", "binary" or "unix"
    std::string address;
    ingest::IngestReceived received;
    ingest::IngestLosses losses;
  };
  struct View {
    std::vector<ListenerView> listeners;      // the open ones
    accumulate::AccumulateTask::Held series;  // all zero before Start
    uint64_t maxSeries = 0;
    uint64_t maxSeriesPerHost = 0;
    delivery::Dispatcher::BacklogSize backlog;
    int backlogBound = 0;     // units the backlog may hold now
    int backlogCapacity = 0;  // the most the bound can be raised to
    delivery::Sender::PostStats posts;
    int64_t payloadLimit = 0;  // series per post
    Degraded degraded;
  };
  View Snapshot() const;

  // Whether nothing waits between the tasks and each is back at its wait:
  // no batch, matrix, send tick or unit in a queue, and the accumulate task,
  // the send-tick task, the dispatcher and the sender each blocked on its
  // input (so no post or retry is under way), and no checkpoint of the
  // accumulator's state being written or waited for.
  // For tests that step a fake clock: a tick handed out before the previous
  // one was taken would be dropped, as a real clock's would be on a busy
  // host.
  bool Settled() const;

  // The queue the listeners feed (for tests that feed it directly).
  ingest::Incoming& incoming();
  delivery::Archive& archive();
  // The spool; null when it is off or could not be opened.
  delivery::Spool* spool();

 private:
  struct Shared;
  static Degraded countersOf(Shared& s);
  std::shared_ptr<Shared> s_;
};

}  // namespace rdz::pipeline
