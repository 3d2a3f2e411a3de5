#include "main/options.h"

#include <limits>

#include "agent/profile.h"
#include "api/client.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/gzip.h"
#include "control/client.h"
#include "delivery/backlog_bound.h"
#include "delivery/spool.h"
#include "log/log.h"
#include "main/build_info.h"
#include "net/url.h"

namespace rdz::main {

using namespace std::chrono_literals;

const std::vector<std::string> kHiddenOptions = {
    "robust-rate",  "robust-timeout",  "aggr-unix-bin-uri", "override-os-certs",  "skip-certs",
    "license",      "profiling",       "fetch-config",      "pid-dir",            "max-query-metrics",
    "compress-metrics", "dump-bucket", "dump-key",          "dump-secret",        "enable-rw-timeouts",
    "audit-cancelled-conns", "help-secret", "checkpoint-interval", "receive-buffer",
};

const std::vector<std::string> kPathOptions = {"aggr-unix-bin-uri", "log-dir",   "save-file",     "lock-dir",
                                               "pid-dir",           "spool-dir", "control-socket"};

// The API token is as secret as the S3 secret: neither may appear on a
// console, in a terminal recording or in the configuration report.
const std::vector<std::string> kSensitiveOptions = {"dump-secret", "api-token"};

const char* const kLicenseText =
    "ru-dedezorude is licensed under the Apache License, Version 2.0.\n"
    "You may obtain a copy of the License at http://www.apache.org/licenses/LICENSE-2.0\n"
    "Unless required by applicable law or agreed to in writing, software distributed under the License\n"
    "is distributed on an \"AS IS\" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND.";

namespace {

constexpr uint64_t kMaxCheckpointInterval = 86'400;

// Every listener's receive buffer: the system default (about 208 KiB) holds
// some 5,000 one-line datagrams, less than one scheduling hiccup at full rate.
constexpr int64_t kDefaultReceiveBuffer = 33554432;  // 32 MiB

// The backlog bound holds backlog + backlog-extra, and the retry queue two
// more, in an int.
constexpr int kMaxBacklog = (std::numeric_limits<int>::max() - 2) / 2;
// The smallest spool bound: a few units of a quiet host.
constexpr uint64_t kMinSpoolBytes = 64 * 1024;
// log-max-size is in megabytes; the log takes it in bytes.
constexpr int64_t kLogBytesPerMaxSize = 1000000;

// The interval of "type/interval" may not be under the profiler's minimum.
// Other faults of the text are the profiler's to report when it starts.
Status checkProfilingInterval(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return OkStatus();
  auto interval = base::ParseDuration(text.substr(slash + 1));
  if (interval && *interval < agent::kMinProfileInterval) return Error(config::kRangeError);
  return OkStatus();
}

}  // namespace

void DeclareOptions(config::Config& cfg, AggregatorOptions& o) {
  cfg.Name = kName;
  cfg.Synopsis = "";
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.Version = kVersion;
  cfg.BuildVersion = kBuildVersion;
  cfg.Init();

  constexpr int kDefaultBacklog = 5;
  const std::string levels = Sprintf("Logging level (%s, %s, ... %s)", log::LevelTag(log::kDisabled),
                                     log::LevelTag(log::kFatal), log::LevelTag(log::kDebug));

  cfg.DoubleVar(&o.robustRate, "robust-rate", 1, "Maximum permitted panics per second");
  cfg.DurationVar(&o.robustTimeout, "robust-timeout", 5s, "Maximum permitted time for exceeding --robust-rate");
  cfg.StringVar(&o.aggrUri, "aggr-uri", "127.0.0.1:8032", "The URI of the Norrith ru-dedezorude agent");
  cfg.StringVar(&o.aggrBinUri, "aggr-bin-uri", "127.0.0.1:8034",
                "The binary protocol URI of the Norrith ru-dedezorude agent");
  cfg.StringVar(&o.aggrUnixBinUri, "aggr-unix-bin-uri", "/var/run/norrith/ru-dedezorude/ipc.gob",
                "The Unix Domain Socket binary protocol URI of the Norrith ru-dedezorude agent");
  cfg.Uint64Var(&o.hostId, "host-id", 0, "Perform work related to this host ID");
  cfg.StringVar(&o.proxyUri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  cfg.StringVar(&o.apiUri, "api-uri", std::string(api::kDefaultBaseURL), "The URI of the Norrith API");
  cfg.BoolVar(&o.overrideOsCerts, "override-os-certs", false,
              "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.BoolVar(&o.skipCerts, "skip-certs", false,
              "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.StringVar(&o.apiToken, "api-token", "", "The token to use for API communications");
  cfg.IntVar(&o.backlog, "backlog", kDefaultBacklog, "Number of samples to keep in case of transmission errors");
  cfg.IntVar(&o.backlogExtra, "backlog-extra", delivery::kMinBacklogCapacity - kDefaultBacklog,
             "Number of additional samples to keep in case of transmission errors required to handle delayed metrics");
  cfg.BoolVar(&o.license, "license", false, "Print the usage terms of this program");
  cfg.StringVar(&o.logDir, "log-dir", "/var/log/norrith/",
                "Directory where this program will write its log (for --log-type=file)");
  cfg.StringVar(&o.saveFile, "save-file", "/tmp/aggregator.dat",
                "File where this program will save state between restarts");
  cfg.StringVar(&o.logType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  cfg.IntVar(&o.logLevel, "log-level", log::kInfo, levels);
  cfg.Int64Var(&o.logMaxSize, "log-max-size", 50, "Max. size (in MB) for the log; zero to disable rotation");
  cfg.IntVar(&o.logMaxBackups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  cfg.StringVar(&o.profiling, "profiling", "",
                "Profile this program and send the profiles to the API, as type/interval (for example cpu/30s)");
  cfg.BoolVar(&o.fetchConfig, "fetch-config", true, "Fetch configuration from, and report it to, the API");
  cfg.StringVar(&o.lockDir, "lock-dir", "/var/lock/norrith", "Directory where this program will write its lock file");
  cfg.StringVar(&o.pidDir, "pid-dir", "/var/run", "Directory where this program will write its PID file");
  cfg.IntVar(&o.maxQueryMetrics, "max-query-metrics", -1, "Maximum number of query metrics to send per category");
  cfg.BoolVar(&o.compressMetrics, "compress-metrics", false, "DEPRECATED");
  cfg.IntVar(&o.compressionLevel, "compression-level", -1,
             "Compression level to use when sending metrics to the API. Defaults to the stdlib default.");
  cfg.StringVar(&o.dumpBucket, "dump-bucket", "", "Bucket name for S3 dumps");
  cfg.StringVar(&o.dumpKey, "dump-key", "", "AWS Key for S3 dumps");
  cfg.StringVar(&o.dumpSecret, "dump-secret", "", "AWS Secret for S3 dumps");
  cfg.StringVar(&o.spoolDir, "spool-dir", "",
                "Directory where samples the API cannot take are kept until it takes them again, when no S3 dump is "
                "configured (empty: discard them)");
  cfg.Uint64Var(&o.spoolMaxBytes, "spool-max-bytes", delivery::kDefaultSpoolMaxBytes,
                "Most bytes the spool may hold; the oldest samples are dropped first");
  cfg.DurationVar(&o.spoolMaxAge, "spool-max-age", delivery::kDefaultSpoolMaxAge,
                  "Age after which a spooled sample is dropped instead of sent");
  cfg.Uint64Var(&o.snapshotBackoff, "snapshot-backoff", 5,
                "Delay in seconds before flushing metrics to send to the API. ");
  cfg.Uint64Var(&o.checkpointInterval, "checkpoint-interval", 10,
                "Seconds between checkpoints of the state to the save file while running (0 disables them)");
  cfg.BoolVar(&o.enableRwTimeouts, "enable-rw-timeouts", false,
              "Set 1min timeout on all network read/write operations - experimental change, also logs stack when "
              "cancelling requests.");
  cfg.BoolVar(&o.auditCancelledConns, "audit-cancelled-conns", false,
              "Dump stacks when cancelling an http request so we can audit why it misbehaves.");
  cfg.BoolVar(&o.helpSecret, "help-secret", false, "Print all configuration options");
  cfg.StringVar(&o.controlSocket, "control-socket", control::kDefaultControlSocket,
                "The Unix socket where the status and top commands read this program's state (empty: none)");
  cfg.Int64Var(&o.receiveBuffer, "receive-buffer", kDefaultReceiveBuffer,
               "Receive buffer size in bytes of each listener's socket (0: the system default)");

  // What each number may be: a value out of range is refused from every
  // source, before anything uses it.
  cfg.AddCheck("robust-rate", config::DoubleRange(0, std::numeric_limits<double>::max()));
  cfg.AddCheck("robust-timeout", config::DurationRange(base::Duration::zero(), base::Duration::max()));
  cfg.AddCheck("backlog", config::IntRange(0, kMaxBacklog));
  cfg.AddCheck("backlog-extra", config::IntRange(0, kMaxBacklog));
  cfg.AddCheck("log-level", config::IntRange(log::kDisabled, log::kSource));
  cfg.AddCheck("log-max-size", config::IntRange(0, std::numeric_limits<int64_t>::max() / kLogBytesPerMaxSize));
  cfg.AddCheck("log-max-backups", config::IntRange(0, std::numeric_limits<int>::max()));
  cfg.AddCheck("profiling", checkProfilingInterval);
  cfg.AddCheck("compression-level", config::IntRange(base::kGzipMinLevel, base::kGzipMaxLevel));
  // The snapshot time is the tick's time less the delay; a delay longer than
  // the time since 1970 would wrap it into the future and flush minutes that
  // are still open. A day is far more than any use needs (the accumulator
  // holds every series' points for the whole delay).
  cfg.AddCheck("snapshot-backoff", config::UintRange(0, 86400));
  // A spool must hold at least one small unit, and keep it for a moment.
  cfg.AddCheck("spool-max-bytes", config::UintRange(kMinSpoolBytes, std::numeric_limits<int64_t>::max()));
  cfg.AddCheck("spool-max-age", config::DurationRange(std::chrono::seconds(1), base::Duration::max()));
  // Longer than a day is no checkpoint at all: a state that old is refused.
  cfg.AddCheck("checkpoint-interval", config::UintRange(0, kMaxCheckpointInterval));
  cfg.AddCheck("receive-buffer", config::IntRange(0, std::numeric_limits<int>::max()));

  // Files and directories of this machine: never from the API.
  cfg.Paths(kPathOptions);
  cfg.Sensitive(kSensitiveOptions);
  // A proxy or API URL may carry a password: shown and reported without it.
  cfg.ShowAs("proxy-uri", [](const std::string& v) { return net::RedactUrlText(v); });
  cfg.ShowAs("api-uri", [](const std::string& v) { return net::RedactUrlText(v); });
  cfg.Hide(kHiddenOptions);
}

}  // namespace rdz::main
