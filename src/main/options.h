// The daemon's options: one field per option, and their declaration on the
// configuration framework in the order the usage lists them.
//
// Threading: filled by the start-up thread before any task starts, read
// only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "config/config.h"

namespace rdz::main {

inline constexpr const char* kName = "ru-dedezorude";
inline constexpr const char* kDefaultConfigFiles = "/etc/norrith/ru-dedezorude.conf,/etc/norrith/global.conf";
inline constexpr const char* kEnvPrefix = "NR";

struct AggregatorOptions {
  double robustRate = 1;
  base::Duration robustTimeout{0};
  std::string aggrUri;
  std::string aggrBinUri;
  std::string aggrUnixBinUri;
  uint64_t hostId = 0;
  std::string proxyUri;
  std::string apiUri;
  bool overrideOsCerts = false;
  bool skipCerts = false;
  std::string apiToken;
  int backlog = 0;
  int backlogExtra = 0;
  bool license = false;
  std::string logDir;
  std::string saveFile;
  std::string logType;
  int logLevel = 0;
  int64_t logMaxSize = 0;  // megabytes, bounded so that the bytes fit in 64 bits
  int logMaxBackups = 0;
  std::string profiling;
  bool fetchConfig = true;
  std::string lockDir;
  std::string pidDir;
  int maxQueryMetrics = -1;
  bool compressMetrics = false;
  int compressionLevel = -1;
  std::string dumpBucket;
  std::string dumpKey;
  std::string dumpSecret;
  std::string spoolDir;
  uint64_t spoolMaxBytes = 0;
  base::Duration spoolMaxAge{0};
  uint64_t snapshotBackoff = 0;
  uint64_t checkpointInterval = 0;
  bool enableRwTimeouts = false;
  bool auditCancelledConns = false;
  bool helpSecret = false;
  std::string controlSocket;
  int64_t receiveBuffer = 0;  // bytes; 0: the system default
};

// The options hidden from the ordinary usage (help-secret shows them).
extern const std::vector<std::string> kHiddenOptions;
// The options that name files or directories of this machine, taken from
// local sources only ("config-file" is one too, marked by the framework).
extern const std::vector<std::string> kPathOptions;
// The options whose values are never shown or reported.
extern const std::vector<std::string> kSensitiveOptions;

// Presets the configuration record (name, files, prefix, version), runs
// Init, declares every option bound to `o` with the range of each number,
// and marks the path, hidden and sensitive ones.
void DeclareOptions(config::Config& cfg, AggregatorOptions& o);

// The usage terms printed by "license".
extern const char* const kLicenseText;

}  // namespace rdz::main
