#include "pipeline/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_budget.h"
#include "base/chan.h"
#include "base/panic.h"
#include "delivery/dispatcher.h"
#include "delivery/obs_per_host.h"
#include "delivery/payload_limit.h"
#include "delivery/send_ticks.h"
#include "delivery/sender.h"
#include "ticker/ticker.h"

namespace rdz::pipeline {

using namespace std::chrono_literals;

namespace {

// A signal queue: capacity 0, only ever closed.
using Signal = Chan<std::monostate>;

void waitClosed(Signal& s) { (void)s.Recv(); }

// The archive's bucket maker: the one given, else S3 buckets uploading
// through the given client, else none (an archive with the dump options
// set then raises a Panic).
delivery::BucketMaker bucketMaker(const Services& svc) {
  if (svc.makeBucket) return svc.makeBucket;
  return svc.s3Http ? delivery::S3Buckets(svc.s3Http) : nullptr;
}

// What a required service points to; panics when it is missing.
template <class T>
T& required(T* service, const char* what) {
  if (service == nullptr) throw Panic(std::string("the pipeline needs a ") + what);
  return *service;
}

}  // namespace

// Everything the tasks use. The tasks hold it by reference count: a task the
// exit gave up on may outlive the Pipeline object.
struct Pipeline::Shared {
  Shared(Services svc, Settings set, delivery::AggregatorBacklog& bl, Listeners ls)
      : services(std::move(svc)),
        settings(std::move(set)),
        backlog(bl),
        listeners(ls),
        clock(services.clock ? services.clock : base::RealClock()),
        logger(required(services.logger, "logger")),
        tasks(required(services.tasks, "task table")),
        retries(static_cast<size_t>(backlog.Capacity()) + 2),
        archive(settings.dump, bucketMaker(services), clock),
        oneSec(ticker::New(1s, 1s, clock)) {
    if (!settings.spool.dir.empty()) {
      auto opened = delivery::Spool::Open(
          settings.spool,
          [metrics = services.client->Metrics](const auto& l) { return metrics.GetSeriesCompressed(l); }, clock);
      if (opened) {
        spool = std::move(*opened);
        archive.UseSpool(spool.get());
        // Its copies made after the state's last checkpoint go, once the
        // accumulate task has read the state.
        spool->AwaitConfirm();
      } else {
        log::Warnf("%s; units the API cannot take are not spooled", opened.error().message());
      }
    }
    for (ingest::Server* s : {listeners.text, listeners.bin, listeners.unixGob}) {
      if (s != nullptr) s->SetIncomingBudget(&incomingBytes);
    }
  }

  const Services services;
  const Settings settings;
  delivery::AggregatorBacklog& backlog;
  const Listeners listeners;
  const std::shared_ptr<base::Clock> clock;
  log::Logger& logger;
  health::TaskTable& tasks;

  // The queues.
  ingest::Incoming incoming{ingest::kIncomingCapacity};
  base::ByteBudget incomingBytes{ingest::kIncomingMaxBytes};
  Chan<telemetry::ObservationMatrix> outbound{1024};
  delivery::Pending pending;  // the dispatcher's backlog
  Chan<delivery::PendingUnit> dispatch{2};
  Chan<delivery::PendingUnit> retries;
  Chan<api::Event> events{10};
  Chan<telemetry::Ts> sendTick{1};
  Signal sendRandomTicksExited{0};
  Signal closeDispatch{0};
  Signal senderExited{0};
  Signal accumulateExited{0};  // its state saved and its last snapshot on outbound
  Signal asExited{0}, asGobExited{0}, asUnixGobExited{0};
  Signal abandonFlush{0};  // closed when the exit gives up on the shutdown flush

  // The shared records.
  delivery::PayloadLimit limit;
  delivery::ObsPerHost obsPerHost;
  delivery::Archive archive;
  std::unique_ptr<delivery::Spool> spool;  // null: off
  // With a spool: the dispatcher's reports of copied snapshots to the
  // accumulate task, and the latest snapshot a checkpoint confirmed.
  Chan<telemetry::Ts> copied{4096};
  std::atomic<telemetry::Ts> confirmed{0};
  std::shared_ptr<ticker::Ticker> oneSec;

  // The tasks' objects (made by Start).
  std::unique_ptr<agent::EventReporter> reporter;
  std::unique_ptr<delivery::Dispatcher> dispatcher;
  std::unique_ptr<delivery::Sender> sender;
  std::unique_ptr<accumulate::AccumulateTask> accumulate;
  std::shared_ptr<ticker::Subscriber> sendTicksSub;

  // The wall-clock second of the last post the API took (for the pulse).
  std::atomic<telemetry::Ts> lastPost{0};
};

Pipeline::Pipeline(Services services, Settings settings, delivery::AggregatorBacklog& backlog, Listeners listeners)
    : s_(std::make_shared<Shared>(std::move(services), std::move(settings), backlog, listeners)) {}

Pipeline::~Pipeline() = default;

namespace {

accumulate::IngestLossTotals ingestLosses(const Listeners& ls) {
  accumulate::IngestLossTotals t;
  for (const ingest::Server* l : {ls.text, ls.bin, ls.unixGob}) {
    if (l == nullptr) continue;
    const ingest::IngestLosses n = l->Losses();
    t.kernelDrops += n.kernelDrops;
    t.truncated += n.truncated;
    t.queueFull += n.queueFull;
    t.badInput += n.badInput;
    t.refusedConnections += n.refusedConnections;
  }
  return t;
}

}  // namespace

Pipeline::Degraded Pipeline::Counters() const { return countersOf(*s_); }

Pipeline::Degraded Pipeline::countersOf(Shared& s) {
  Degraded d;
  d.ingest = ingestLosses(s.listeners);
  d.unitsArchived = s.archive.Archived();
  d.unitsDiscarded = s.archive.Discards();
  d.uploadFailures = s.archive.UploadFailures();
  d.payloadHalvings = s.limit.Halvings();
  d.retries = s.sender ? s.sender->Retries() : 0;
  if (s.spool) d.spool = s.spool->Counts();
  d.checkpointFailures = s.accumulate ? s.accumulate->CheckpointFailures() : 0;
  return d;
}

Pipeline::View Pipeline::Snapshot() const {
  Shared& s = *s_;
  View v;
  for (const auto& [name, l] : {std::pair{"text", s.listeners.text}, std::pair{"binary", s.listeners.bin},
                                std::pair{"unix", s.listeners.unixGob}}) {
    if (l != nullptr) v.listeners.push_back(ListenerView{name, l->Addr(), l->Received(), l->Losses()});
  }
  if (s.accumulate) v.series = s.accumulate->SeriesHeld();
  v.maxSeries = accumulate::kMaxSeries;
  v.maxSeriesPerHost = accumulate::kMaxSeriesPerHost;
  if (s.dispatcher) v.backlog = s.dispatcher->Backlog();
  v.backlogBound = s.backlog.Len();
  v.backlogCapacity = s.backlog.Capacity();
  if (s.sender) v.posts = s.sender->Posts();
  v.payloadLimit = s.limit.Get();
  v.degraded = countersOf(s);
  return v;
}

bool Pipeline::Settled() const {
  Shared& s = *s_;
  // A queue is idle when it is empty and its reader waits on it again: a
  // task that has taken an item is busy until it is back at its wait, even
  // when every queue it touches looks empty meanwhile.
  auto idle = [](auto& c) { return c.Size() == 0 && c.Waiters() > 0; };
  return idle(s.incoming) && s.outbound.Size() == 0 && s.retries.Size() == 0 && idle(s.sendTick) && idle(s.dispatch) &&
         (!s.sendTicksSub || idle(s.sendTicksSub->C())) && (!s.accumulate || s.accumulate->CheckpointIdle());
}

ingest::Incoming& Pipeline::incoming() { return s_->incoming; }
delivery::Archive& Pipeline::archive() { return s_->archive; }
delivery::Spool* Pipeline::spool() { return s_->spool.get(); }

void Pipeline::Start() {
  const std::shared_ptr<Shared> s = s_;
  const Settings& set = s->settings;

  // Runs `body` under the robust runner on a named thread of its own, then
  // `after`; both hold the shared state.
  auto start = [s](const char* name, std::function<void()> body, std::function<void()> after) {
    std::thread t([s, body = std::move(body), after = std::move(after)] {
      agent::Run(body, s->settings.run);
      if (after) after();
    });
    pthread_setname_np(t.native_handle(), name);
    t.detach();
  };

  // The same for a task with a check-in state, named `state` (with a
  // watchdog when `timeout` is above zero), which the body reports through
  // and which records the task's end on every way out.
  auto startReporting = [s, start](const char* name, const char* state, base::Duration timeout,
                                   std::function<void(health::State&)> body, std::function<void()> after) {
    start(
        name,
        [s, state, timeout, body = std::move(body)] {
          auto st =
              timeout > base::Duration::zero() ? s->tasks.StartWithTimeout(state, timeout) : s->tasks.Start(state);
          health::ExitGuard guard(st);
          body(*st);
        },
        std::move(after));
  };

  if (s->services.checkin != nullptr) {  // check-in loop
    auto sub = s->oneSec->Subscribe("SendLoop");
    start(
        "checkin", [s, sub] { s->services.checkin->SendLoop(s->settings.apiToken, s->settings.hostId, sub->C()); },
        [sub] { sub->Unsubscribe(); });
  }
  {  // events
    auto sub = s->oneSec->Subscribe("sendEvents");
    s->reporter = std::make_unique<agent::EventReporter>(s->clock);
    startReporting(
        "events", "sendEvents", base::Duration::zero(),
        [s, sub](health::State&) {
          s->reporter->RegisterThrottle(delivery::kConnectivityEventType);
          s->reporter->SetDurableEventRetryInterval(30s);
          s->reporter->RegisterDurable(delivery::kConnectivityEventType);
          s->reporter->ReportEvents(*s->services.events, s->events, sub->C(), 1h, nullptr);
        },
        [sub] { sub->Unsubscribe(); });
  }
  {  // send ticks
    auto sub = s->oneSec->Subscribe("sendRandomTicks");
    s->sendTicksSub = sub;
    start(
        "sendticks", [s, sub] { delivery::sendRandomTicks(s->settings.hostId, 60, sub->C(), s->sendTick, s->clock); },
        [s, sub] {
          s->sendRandomTicksExited.Close();
          sub->Unsubscribe();
        });
  }
  {  // the sender's object first: the dispatcher asks it whether the API is up
    delivery::SenderOptions so;
    so.metrics = s->services.client->Metrics;
    so.limit = &s->limit;
    so.archive = &s->archive;
    so.spool = s->spool.get();
    so.hostId = set.hostId;
    so.uptime = s->services.uptime;
    so.clock = s->clock;
    if (s->services.pulse) {
      so.observe = [self = s.get()](delivery::SenderStep step) {
        if (step == delivery::SenderStep::kDelivered)
          self->lastPost.store(telemetry::FromTimePoint(self->clock->Now()));
      };
    }
    s->sender = std::make_unique<delivery::Sender>(so);
  }
  {  // dispatcher
    auto sub = s->oneSec->DrySubscribe("dispatcher");
    delivery::DispatcherOptions d;
    d.backlog = &s->backlog;
    d.limit = &s->limit;
    d.metrics = s->services.client->Metrics;
    d.archive = &s->archive;
    d.obsPerHost = &s->obsPerHost;
    d.maxQueryMetrics = set.maxQueryMetrics;
    d.spool = s->spool.get();
    d.apiUp = [self = s.get()] { return self->sender->ApiUp(); };
    d.observe = set.dispatcherSteps;
    if (s->spool) {
      // The units of a snapshot wait until a checkpoint follows their
      // copies (see the accumulate task's copy mode).
      d.copied = [self = s.get()](telemetry::Ts at) { (void)self->copied.TrySend(at); };
      d.confirmed = [self = s.get()] { return self->confirmed.load(); };
    }
    s->dispatcher = std::make_unique<delivery::Dispatcher>(d);
    startReporting(
        "dispatcher", "dispatcher", 180s,
        [s](health::State& st) {
          s->dispatcher->dispatcher(s->sendTick, s->outbound, s->pending, s->dispatch, s->retries, s->closeDispatch, st,
                                    &s->abandonFlush);
        },
        [sub] { sub->Unsubscribe(); });
  }
  {  // sender
    startReporting(
        "sender", "sender", 180s, [s](health::State& st) { s->sender->sender(s->dispatch, s->retries, s->events, st); },
        [s] {
          s->retries.Close();
          s->senderExited.Close();
        });
  }
  auto receiver = [&](ingest::Server* srv, const char* thread, const char* state, bool text, Signal& exited) {
    if (srv == nullptr) return;
    startReporting(
        thread, state, base::Duration::zero(),
        [s, srv, text](health::State&) {
          if (text) {
            srv->ReceiveMessages(s->incoming, &s->logger);
          } else {
            srv->ReceiveGobMessages(s->incoming, &s->logger);
          }
        },
        [&exited] { exited.Close(); });
  };
  receiver(s->listeners.text, "recv-text", "ReceiveMessages", true, s->asExited);
  receiver(s->listeners.bin, "recv-bin", "ReceiveGobMessages", false, s->asGobExited);
  receiver(s->listeners.unixGob, "recv-unix", "ReceiveUnixGobMessages", false, s->asUnixGobExited);
  {  // accumulate
    auto sub = s->oneSec->DrySubscribe("accumulate");
    // The task's callbacks live in the shared state itself: they hold it by
    // a plain pointer (a counted one would keep it alive for ever).
    Shared* const self = s.get();
    accumulate::AccumulateOptions ao;
    ao.hostId = set.hostId;
    ao.snapshotBackoff = set.snapshotBackoff;
    ao.saveFile = set.saveFile;
    ao.checkpointInterval = set.checkpointInterval;
    ao.expandBacklog = [self] { self->backlog.Expand(); };
    ao.takeObsPerHost = [self] { return self->obsPerHost.Take(); };
    ao.getStats = s->services.requestStats;
    ao.incomingBytes = &s->incomingBytes;
    ao.getLosses = [self] { return ingestLosses(self->listeners); };
    ao.getTotals = [self] {
      const Degraded d = countersOf(*self);
      return std::vector<accumulate::NamedTotal>{{kUnitsArchived, d.unitsArchived},
                                                 {kUnitsDiscarded, d.unitsDiscarded},
                                                 {kUploadFailures, d.uploadFailures},
                                                 {kPayloadHalvings, d.payloadHalvings},
                                                 {kRetries, d.retries},
                                                 {kSpoolWritten, d.spool.written},
                                                 {kSpoolSent, d.spool.sent},
                                                 {kSpoolDroppedBound, d.spool.droppedBound},
                                                 {kSpoolDroppedAge, d.spool.droppedAge},
                                                 {kSpoolBadFiles, d.spool.badFiles}};
    };
    if (s->services.pulse) {
      ao.onTick = [self](telemetry::Ts t, size_t series) {
        self->services.pulse(Pulse{t, series, self->lastPost.load()});
      };
    }
    ao.clock = s->clock;
    ao.logger = &s->logger;
    if (s->spool) {
      ao.copied = &s->copied;
      ao.confirm = [self](telemetry::Ts at) {
        telemetry::Ts was = self->confirmed.load();
        while (at > was && !self->confirmed.compare_exchange_weak(was, at)) {
        }
      };
      ao.stateLoaded = [self](std::optional<telemetry::Ts> lastFlush) { self->spool->ConfirmUpTo(lastFlush); };
    }
    s->accumulate = std::make_unique<accumulate::AccumulateTask>(ao);
    startReporting(
        "accumulate", "accumulate", 10s,
        [s](health::State& st) { s->accumulate->accumulate(s->incoming, s->outbound, st); },
        [s, sub] {
          s->outbound.Close();
          s->accumulateExited.Close();
          waitClosed(s->sendRandomTicksExited);
          s->sendTick.Close();
          sub->Unsubscribe();
        });
  }
}

bool Pipeline::Stop(agent::ExitProgress& progress, std::chrono::steady_clock::time_point writeOffAt) {
  Shared& s = *s_;
  const uint64_t discardsBefore = s.archive.Discards();

  // Units still on their way at writeOffAt are written off, each with a
  // discard line, before the exit sequence gives up on this function; the
  // waits then go on, so that the summary line names the stage that took
  // too long.
  bool writtenOff = false;
  auto writeOff = [&] {
    if (writtenOff) return;
    writtenOff = true;
    // A unit from the spool stays in its file, and so does a unit's copy.
    if (auto unit = s.sender->Posting();
        unit && !unit->spooled &&
        !s.archive.KeepCopy(unit->journal, "sender", delivery::kExitTimeLimitReached, unit->comment, unit->counts)) {
      s.archive.DiscardPacked("sender", delivery::kExitTimeLimitReached, unit->comment, unit->counts);
    }
    s.archive.DiscardInFlight(delivery::kExitTimeLimitReached);
    // The closing dispatcher writes off what it still holds and closes
    // dispatch; what waits there for the sender is written off here.
    s.abandonFlush.Close();
    while (auto unit = s.dispatch.Recv()) {
      if (!unit->SpoolName().empty()) {
        s.spool->Release(unit->SpoolName());
      } else {
        s.archive.GiveUp(std::move(*unit), "dispatch", delivery::kExitTimeLimitReached);
      }
    }
  };
  auto wait = [&](Signal& sig) {
    std::optional<std::monostate> unused;
    if (SelectUntil(writeOffAt, OnRecv(sig, unused)) == base::kSelectTimeout) {
      writeOff();
      waitClosed(sig);
    }
  };

  // 1. The listeners. Their closers are joined: a listener's Close also logs
  //    the losses it has not reported yet, which must not be cut off.
  std::vector<std::thread> closers;
  for (ingest::Server* l : {s.listeners.text, s.listeners.bin, s.listeners.unixGob}) {
    if (l != nullptr) closers.emplace_back([l] { (void)l->Close(); });
  }
  struct Stage {
    ingest::Server* srv;
    const char* name;
    Signal* exited;
  };
  for (const Stage& st :
       {Stage{s.listeners.text, "asExited", &s.asExited}, Stage{s.listeners.bin, "asGobExited", &s.asGobExited},
        Stage{s.listeners.unixGob, "asUnixGobExited", &s.asUnixGobExited}}) {
    if (st.srv == nullptr) continue;
    progress.Set(st.name);
    wait(*st.exited);
  }
  for (std::thread& t : closers) t.join();

  // 2. The accumulate task saves its state and ends. Only then is the
  //    dispatcher told to flush its backlog to the sender: a snapshot the
  //    task takes while it ends (its minute came just as the stop did)
  //    enters the backlog and leaves with it, instead of meeting a closing
  //    dispatcher.
  s.incoming.Close();
  progress.Set("accumulateExited");
  wait(s.accumulateExited);
  s.closeDispatch.Close();

  // 3. The sender ends once dispatch is closed and empty.
  progress.Set("senderExited");
  wait(s.senderExited);

  // 4. Units refused as too large went to archive tasks of their own: each
  //    must end in the bucket or in a discard line before the process does.
  progress.Set("archive");
  const auto left = std::chrono::duration_cast<base::Duration>(writeOffAt - std::chrono::steady_clock::now());
  if (!s.archive.WaitFor(std::max(left, base::Duration::zero()))) {
    writeOff();
    s.archive.Wait();
  }

  // 5. Every subscriber of the ticker leaves: the check-in loop, the event
  //    task and the send-tick task end with their tick queues, the
  //    accumulate task closes sendTick after the send-tick task, and the
  //    dispatcher leaves on that.
  progress.Set("oneSecTicker");
  s.oneSec->Stop();
  wait(s.oneSec->FinishCh());

  // Not clean when any unit was lost on the way out.
  return s.archive.Discards() == discardsBefore;
}

}  // namespace rdz::pipeline
