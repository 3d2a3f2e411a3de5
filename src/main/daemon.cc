#include "main/daemon.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "accumulate/accumulate_task.h"
#include "agent/checkin.h"
#include "agent/events.h"
#include "agent/fatal.h"
#include "agent/process.h"
#include "agent/profile.h"
#include "agent/robust.h"
#include "agent/signals.h"
#include "api/records.h"
#include "aws/parameter_store.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/quote.h"
#include "control/server.h"
#include "control/status.h"
#include "delivery/archive.h"
#include "health/health.h"
#include "ingest/server.h"
#include "log/log.h"
#include "log/logfile.h"
#include "log/syslog.h"
#include "main/build_info.h"
#include "net/setup.h"
#include "net/url.h"
#include "notify/notify.h"
#include "pipeline/pipeline.h"

namespace rdz::main {
namespace {

using namespace std::chrono_literals;

// How long before the exit's time is up the units still on their way are
// written off (enough to write their lines).
constexpr base::Duration kExitWriteOffMargin = 500ms;

net::NetOptions netOptions(const AggregatorOptions& o) {
  net::NetOptions n;
  // The option's help text promises a minute; thirty seconds is the value.
  n.readWriteTimeout = o.enableRwTimeouts ? base::Duration(30s) : base::Duration::zero();
  n.stackDumpOnCancel = o.auditCancelledConns;
  return n;
}

// The log file's path: the program name with ".log" in `dir`.
std::string logFilePath(const std::string& dir) {
  if (dir.empty()) return std::string(kName) + ".log";
  return dir + (dir.back() == '/' ? "" : "/") + kName + ".log";
}

// Sets the processor affinity of every thread of the process.
void setAffinity(const cpu_set_t& set) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) {
    (void)sched_setaffinity(0, sizeof set, &set);
    return;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid > 0) (void)sched_setaffinity(tid, sizeof set, &set);
  }
  closedir(d);
}

// The configuration report: every option's current value (as shown: the
// proxy URL without its password), source and sensitive mark. Sensitive
// values are replaced by the client before sending.
api::ConfigData configReport(config::Config& cfg) {
  api::ConfigData data;
  for (const auto& [name, cur] : cfg.CurrentConfig()) {
    api::ConfigElem e;
    e.Value = cur.Value;
    e.Source = cur.Source;
    e.Sensitive = cur.Sensitive;
    data.Elems[name] = std::move(e);
  }
  return data;
}

// An option's value for a log line: as the configuration report shows it
// (a URL without its password), and quoted when it came from the API.
std::string logged(config::Config& cfg, const std::string& name) {
  const config::CurrentOption cur = cfg.CurrentConfig()[name];
  return cur.Source == "api" ? Quote(cur.Value) : cur.Value;
}

void nameThread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

// The API client's request statistics as the self-metrics read them.
accumulate::RequestStats requestStats() {
  auto s = api::ProcessStats();
  accumulate::RequestStats r;
  r.requests = s.requests;
  r.bytes = s.bytes;
  r.metricsBytes = s.kinds["metrics"];
  return r;
}

// Sends the startup event through `inner`, then ends start-up's fatal
// signal watch, before the line that tells the event went out. Nothing
// after the event waits on the network, so a stop signal from there on
// waits the few milliseconds for the exit sequence, which saves the state.
class DeferSignalsAfter final : public agent::EventClient {
 public:
  explicit DeferSignalsAfter(agent::EventClient& inner) : inner_(inner) {}
  api::ApiResult Create(api::Event& e) override {
    api::ApiResult r = inner_.Create(e);
    agent::DeferStartupSignals();
    return r;
  }

 private:
  agent::EventClient& inner_;
};

}  // namespace

void LimitProcessors(int count) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 1 && count > 1) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  int here = sched_getcpu();
  if (here < 0) here = 0;
  CPU_SET(here, &set);
  for (int cpu = 0; count > 1 && cpu < CPU_SETSIZE && CPU_COUNT(&set) < count && cpu < online; ++cpu) {
    CPU_SET(cpu, &set);
  }
  setAffinity(set);
}

void ConfigInit(Runtime& rt) {
  AggregatorOptions& o = rt.options;
  config::Config& cfg = rt.cfg;
  DeclareOptions(cfg, o);
  cfg.SetParameterStoreFactory(aws::NewParameterStore);

  agent::SetStartupStep("reading the options, files and Parameter Store");
  if (auto err = cfg.Parse(); !err.ok()) log::Fatalln(err->message());
  if (o.helpSecret) {
    cfg.Usage(true);
    std::exit(0);
  }
  if (o.license) {
    std::fputs(kLicenseText, stdout);
    std::fputs("\n", stdout);
    std::exit(0);
  }
  if (o.apiToken.empty()) agent::Fatalln(3, "api-token flag required.");
  if (o.hostId == 0) log::Fatalln("host-id flag required.");

  rt.backlog = std::make_unique<delivery::AggregatorBacklog>(o.backlog, o.backlogExtra);
  LimitProcessors(1);

  agent::SetStartupStep("setting up the network");
  // The proxy and the certificate settings are those of the local sources:
  // a later rebuild of the transport (below) keeps them.
  const std::string proxyUri = o.proxyUri;
  const bool overrideOsCerts = o.overrideOsCerts, skipCerts = o.skipCerts;
  net::NetOptions net = netOptions(o);
  if (auto err = net::NetSetup(proxyUri, overrideOsCerts, skipCerts, net); !err.ok()) {
    agent::Fatalln(4, "bad proxy:", err->message());
  }
  rt.client = api::NewClient(o.apiToken, nullptr, o.apiUri);

  std::vector<std::string> refused;
  if (o.fetchConfig) {
    agent::SetStartupStep("fetching the configuration from the API");
    auto answer = rt.client->Agents.GetConfig(o.hostId, kName);
    if (!answer.result.err.ok()) agent::Fatalln(7, "failed to get config from the API:", answer.result.err->message());
    // The checks, the backlog bound, the proxy, the base URL and the token
    // above keep their values; everything read from here on sees these.
    // Paths and values out of range are not taken; they are logged once
    // logging is set up.
    refused = cfg.SetMultipleWithSource("api", answer.values);
  }
  rt.client->SetCompressionLevel(o.compressionLevel);
  // The read/write time-out and the stack dump switch may have come from
  // the API: the transport is rebuilt (same proxy and certificates) when so.
  net::NetOptions fetched = netOptions(o);
  if (fetched.readWriteTimeout != net.readWriteTimeout || fetched.stackDumpOnCancel != net.stackDumpOnCancel) {
    if (auto err = net::NetSetup(proxyUri, overrideOsCerts, skipCerts, fetched); !err.ok()) {
      agent::Fatalln(4, "bad proxy:", err->message());
    }
  }

  agent::SetStartupStep("setting up logging");
  if (o.logType == "file") {
    log::Options lo;
    lo.MaxSize = o.logMaxSize * 1000000;  // the option's range keeps this within 64 bits
    lo.MaxBackups = o.logMaxBackups;
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (auto err = log::UseLogfile(logFilePath(o.logDir), lo); !err.ok()) log::Fatalln(err->message());
  } else if (o.logType == "syslog") {
    if (auto err = log::UseSyslog(kName); !err.ok()) log::Fatalln(err->message());
  } else if (o.logType != "stderr") {
    log::Fatalln("illegal value for --log-type:" + logged(cfg, "log-type"));
  }
  log::SetLevel(o.logLevel);
  for (const auto& line : refused) log::Warnln(line);
  rt.client->SetLog(log::SharedDefault());
}

namespace {

// The start-up steps of Run, in their order.

void takeProcessLock(const AggregatorOptions& o) {
  agent::SetStartupStep("taking the process lock");
  if (!agent::IsSupervisorChild()) agent::LockProcessOrExit(o.lockDir, Sprintf("%s_%d", kName, o.hostId));
}

// The robust runner of every task.
agent::RunOptions taskRunOptions(const AggregatorOptions& o) {
  agent::RunOptions run;
  run.RateLimit = o.robustRate;
  run.Timeout = o.robustTimeout;
  run.RetryDelay = base::Duration::zero();
  run.PrintStack = true;
  run.Logger = log::SharedDefault();
  return run;
}

void reportConfiguration(Runtime& rt) {
  if (!rt.options.fetchConfig) return;
  agent::SetStartupStep("reporting the configuration to the API");
  auto r = rt.client->Agents.ReportConfig(rt.options.hostId, kName, configReport(rt.cfg));
  if (!r.err.ok()) log::Warnf("can't report config to API: %s", r.err->message());
}

// The profiler runs until the process ends; it returns only with an error.
void startProfiling(const AggregatorOptions& o, std::shared_ptr<api::Client> client) {
  if (o.profiling.empty()) return;
  std::thread prof([client = std::move(client), hostId = o.hostId, option = o.profiling] {
    agent::ApiProfileClient profileClient(client);
    Status err = agent::Profile(profileClient, hostId, kName, option);
    log::Println(err.ok() ? std::string("<nil>") : err->message());
  });
  nameThread(prof, "profiling");
  prof.detach();
}

// One check-in and the startup event; returns the event client.
std::shared_ptr<agent::EventClient> announce(const AggregatorOptions& o, const std::shared_ptr<api::Client>& client) {
  agent::SetStartupStep("checking in with the API");
  agent::Checkin& checkin = agent::ProcessCheckin();
  checkin.Setup(kName, kVersion, kBuildVersion, client);
  checkin.Send(o.hostId);
  agent::SetStartupStep("sending the startup event");
  auto events = std::make_shared<agent::ApiEventClient>(client);
  DeferSignalsAfter lastCall(*events);
  agent::SendStartupEvent(lastCall, o.hostId, kName, kVersion);
  return events;
}

// Sets a listener's receive buffer; says so when the kernel granted less
// (an unprivileged process gets at most net.core.rmem_max).
void setReceiveBuffer(ingest::Server& s, int64_t asked) {
  if (asked <= 0) return;
  const int64_t granted = s.SetReadBufferSize(asked);
  if (granted > 0 && granted < asked) {
    log::Warnf("ingest: the receive buffer of %s is %d bytes, less than the %d asked for (raise net.core.rmem_max)",
               Printable(s.Addr()), granted, asked);
  }
}

// Opens the listeners the options ask for; ends the process when one that
// must open cannot, or when none is open. They live until the process ends.
pipeline::Listeners openListeners(Runtime& rt) {
  const AggregatorOptions& o = rt.options;
  std::unique_ptr<ingest::Server> as, asGob, asUnixGob;
  // Every one opened is closed on every way out.
  auto closeAll = [&] {
    for (auto* s : {&as, &asGob, &asUnixGob}) {
      if (*s) (void)(*s)->Close();
    }
  };
  if (!o.aggrUri.empty()) {
    auto s = ingest::NewServer("udp", o.aggrUri);
    if (!s) {
      closeAll();
      log::Fatalln(Printable(s.error().message()));  // the address may come from the API
    }
    as = std::move(*s);
    setReceiveBuffer(*as, o.receiveBuffer);
  }
  if (!o.aggrBinUri.empty()) {
    auto s = ingest::NewServer("udp", o.aggrBinUri);
    if (!s) {
      closeAll();
      log::Fatalln(Printable(s.error().message()));
    }
    asGob = std::move(*s);
    setReceiveBuffer(*asGob, o.receiveBuffer);
  }
  if (!o.aggrUnixBinUri.empty()) {
    const std::string& uri = o.aggrUnixBinUri;
    if (uri.front() != '/' || !uri.ends_with(".gob")) {
      closeAll();
      log::Fatalln("binary UDS uri must start with / and end in .gob:", logged(rt.cfg, "aggr-unix-bin-uri"));
    }
    auto s = ingest::NewServer("unix", uri);
    if (s) {
      asUnixGob = std::move(*s);
      setReceiveBuffer(*asUnixGob, o.receiveBuffer);
    } else if (s.error().message() != ingest::kSocketTypeNotSupported) {
      log::Warnln(s.error().message());
    }
  }
  if (!as && !asGob && !asUnixGob) log::Fatalln("no listening URIs");
  return pipeline::Listeners{as.release(), asGob.release(), asUnixGob.release()};
}

// Said once the listeners are bound: the addresses are the bound ones (a
// port 0 shows as the port taken), empty for a listener that is not open.
void logStartLine(Runtime& rt, const pipeline::Listeners& l) {
  auto bound = [](const ingest::Server* s) { return s != nullptr ? s->Addr() : std::string(); };
  log::Printf("%s version %s starting on [%s %s %s], sending to %s\n", kName, kVersion, bound(l.text), bound(l.bin),
              bound(l.unixGob), logged(rt.cfg, "api-uri"));
}

// The pipeline on the process defaults, started. It lives until the process
// ends: the exit may end it while tasks still run.
pipeline::Pipeline* startPipeline(Runtime& rt, std::shared_ptr<agent::EventClient> events,
                                  pipeline::Listeners listeners, notify::Notifier& notifier) {
  const AggregatorOptions& o = rt.options;
  pipeline::Services services;
  services.client = rt.client;
  services.s3Http = net::DefaultClient();  // the archive's uploads
  services.events = std::move(events);
  services.clock = base::RealClock();
  services.logger = &log::Default();
  services.tasks = &health::ProcessTable();
  services.checkin = &agent::ProcessCheckin();
  services.requestStats = requestStats;
  // The watchdog hears from the accumulate task's ticks: a stuck loop, or
  // one that waits on a delivery that no longer takes anything, stops them.
  if (notifier.Enabled()) {
    services.pulse = [&notifier](const pipeline::Pulse& p) {
      notifier.Alive(notify::StatusLine(p.series, p.lastPost));
    };
  }
  pipeline::Settings settings;
  settings.hostId = o.hostId;
  settings.apiToken = o.apiToken;
  settings.snapshotBackoff = static_cast<uint32_t>(o.snapshotBackoff);
  settings.saveFile = o.saveFile;
  settings.checkpointInterval = static_cast<uint32_t>(o.checkpointInterval);
  settings.maxQueryMetrics = o.maxQueryMetrics;
  settings.dump = delivery::DumpSettings{o.dumpBucket, o.dumpKey, o.dumpSecret, o.apiUri, o.apiToken, o.hostId};
  settings.spool = delivery::SpoolSettings{o.spoolDir, o.spoolMaxBytes, o.spoolMaxAge};
  settings.run = taskRunOptions(o);
  auto* pipe = new pipeline::Pipeline(std::move(services), std::move(settings), *rt.backlog, listeners);
  pipe->Start();
  return pipe;
}

// The control socket, serving the status answer from the pipeline's figures,
// the task table and the check-in; null when it is off or cannot be opened
// (logged: the daemon runs on without it). It lives until the process ends.
control::Server* startControl(Runtime& rt, pipeline::Pipeline* pipe) {
  const AggregatorOptions& o = rt.options;
  if (o.controlSocket.empty()) return nullptr;
  control::StatusSources src;
  src.info = control::ProcessInfo{kVersion, kBuildVersion, o.hostId, rt.cfg.CurrentConfig()["api-uri"].Value};
  src.pipeline = [pipe] { return pipe->Snapshot(); };
  src.tasks = &health::ProcessTable();
  src.lastCheckin = [] { return agent::ProcessCheckin().Status().Ts; };
  auto status = std::make_shared<control::StatusBuilder>(std::move(src));
  control::ServerOptions so;
  so.path = o.controlSocket;
  so.answer = [status](std::string_view request) { return status->Handle(request); };
  so.everySecond = [status] { status->Sample(); };
  auto server = control::Server::Open(std::move(so));
  if (!server) {
    log::Warnf("%s; running without it", server.error().message());
    return nullptr;
  }
  return server->release();
}

// The exit sequence's clean-up: two processors, a short grace for what is in
// flight, then the pipeline's Stop, and the control socket's removal. Units
// still on their way when the exit's time is nearly up are written off in
// time for their lines.
agent::ExitCallback exitFunction(pipeline::Pipeline* pipe, control::Server* control, notify::Notifier& notifier) {
  return [pipe, control, &notifier](int, agent::ExitProgress& progress) {
    notifier.Stopping();
    const auto writeOffAt = std::chrono::steady_clock::now() + agent::kExitLimit - kExitWriteOffMargin;
    LimitProcessors(2);
    std::this_thread::sleep_for(300ms);
    const bool clean = pipe->Stop(progress, writeOffAt);
    if (control != nullptr) control->Close();
    return clean;
  };
}

}  // namespace

void Run(Runtime& rt) {
  const AggregatorOptions& o = rt.options;
  takeProcessLock(o);
  reportConfiguration(rt);
  startProfiling(o, rt.client);
  auto events = announce(o, rt.client);
  pipeline::Listeners listeners = openListeners(rt);
  logStartLine(rt, listeners);
  // Reports to the service manager, when there is one; lives until the
  // process ends.
  auto* notifier = new notify::Notifier(&log::Default());
  pipeline::Pipeline* pipe = startPipeline(rt, events, listeners, *notifier);
  control::Server* control = startControl(rt, pipe);
  // The listeners are bound and every task runs.
  notifier->Ready(notify::StatusLine(0, 0));
  agent::HandleStandardSignals(events, o.hostId, kName, kVersion, exitFunction(pipe, control, *notifier));
}

}  // namespace rdz::main
