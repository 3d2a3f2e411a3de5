#include "main/options.h"

#include "api/client.h"
#include "base/format.h"
#include "delivery/backlog_bound.h"
#include "log/log.h"
#include "net/url.h"
#include "main/build_info.h"

namespace rdz::main {

using namespace std::chrono_literals;

const std::vector<std::string> kHiddenOptions = {
    "robust-rate",  "robust-timeout",  "aggr-unix-bin-uri", "override-os-certs",  "skip-certs",
    "license",      "profiling",       "fetch-config",      "pid-dir",            "max-query-metrics",
    "compress-metrics", "dump-bucket", "dump-key",          "dump-secret",        "enable-rw-timeouts",
    "audit-cancelled-conns", "help-secret",
};

// The API token is as secret as the S3 secret: neither may appear on a
// console, in a terminal recording or in the configuration report.
const std::vector<std::string> kSensitiveOptions = {"dump-secret", "api-token"};

const char* const kLicenseText =
    "ru-dedezorude is licensed under the Apache License, Version 2.0.\n"
    "You may obtain a copy of the License at http://www.apache.org/licenses/LICENSE-2.0\n"
    "Unless required by applicable law or agreed to in writing, software distributed under the License\n"
    "is distributed on an \"AS IS\" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND.";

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
  cfg.Uint64Var(&o.snapshotBackoff, "snapshot-backoff", 5, "Delay in seconds before flushing metrics to send to the API. ");
  cfg.BoolVar(&o.enableRwTimeouts, "enable-rw-timeouts", false,
              "Set 1min timeout on all network read/write operations - experimental change, also logs stack when "
              "cancelling requests.");
  cfg.BoolVar(&o.auditCancelledConns, "audit-cancelled-conns", false,
              "Dump stacks when cancelling an http request so we can audit why it misbehaves.");
  cfg.BoolVar(&o.helpSecret, "help-secret", false, "Print all configuration options");

  cfg.Sensitive(kSensitiveOptions);
  // A proxy URL may carry a password: shown and reported without it.
  cfg.ShowAs("proxy-uri", [](const std::string& v) { return net::RedactUrlText(v); });
  cfg.Hide(kHiddenOptions);
}

}  // namespace rdz::main
