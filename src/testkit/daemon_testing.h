// Test kit for whole-process tests of the daemon: the API stand-in and the
// daemon started in a private temporary directory, its UDP listeners on
// loopback port 0 (the ports it bound are read from its start line), the
// traffic generator, and what the stand-in recorded.
//
// Each DaemonWorld is independent of others (its own directory, ports,
// state, lock and socket files), so scenarios run side by side.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::testkit {

// Where the programs under test are (the build passes their paths).
struct DaemonPrograms {
  std::string daemon;
  std::string api;
  std::string s3;
  std::string ssm;
  std::string traffic;
};

// What a daemon's start line ("NAME version V starting on [A B C], sending
// to URL") says it listens on: the bound text and binary UDP addresses and
// the Unix socket path, each empty when that listener is off.
struct StartLine {
  std::string textAddr;
  std::string binAddr;
  std::string unixPath;
};
// The start line in a daemon's output, once it is there whole.
std::optional<StartLine> FindStartLine(const std::string& output);
// The port of a "host:port" address; 0 when there is none.
int PortOf(const std::string& addr);

// Per series name: the points and the sum of the values the API took
// (answered 200) for names that start with `prefix`.
struct SeriesTotal {
  int64_t points = 0;
  double sum = 0;
};
std::map<std::string, SeriesTotal> DeliveredSeries(const std::string& recordFile, const std::string& prefix);
// Per series name (names that start with `prefix`) and second: how many
// times the API took (answered 200) a point of that series for that second.
// A point is taken once, so any count above 1 is a point delivered twice.
std::map<std::string, std::map<uint32_t, int>> DeliveredSeconds(const std::string& recordFile,
                                                                const std::string& prefix);
// The units (".unit" files) in a spool directory; 0 when it does not exist.
size_t SpoolUnits(const std::string& dir);

// One run of the traffic generator: `series` counters of host 1 named
// prefix + index, each sent `passes` times with value 1, at `rate`
// observations per second in all, to one listener ("text", "bin", "unix").
struct Traffic {
  std::string mode;
  std::string prefix;
  int series = 10;
  int passes = 1;
  int rate = 20000;
};

class DaemonWorld {
 public:
  // Starts the API stand-in (recording to a file, accepting `token`) with
  // the extra stand-in flags given.
  DaemonWorld(DaemonPrograms programs, std::vector<std::string> apiFlags = {}, std::string token = "it-token");

  // The daemon's arguments for this world: token, host id, the API, the
  // three listeners (the UDP ones on 127.0.0.1 port 0), state, lock and log
  // (standard error) in the directory.
  std::vector<std::string> Args(uint64_t hostId) const;
  // Starts the daemon with Args(hostId) followed by `extra`.
  std::unique_ptr<ChildProcess> Start(uint64_t hostId, const std::vector<std::string>& extra = {}) const;
  // Starts the daemon and waits (up to 20 s) for its start line, which it
  // logs once its listeners are bound; textPort() and binPort() are then
  // that daemon's (0 when the line did not come). Returns the child whether
  // the line came or not (the daemon may also have ended): a test that needs
  // the daemon running checks its output or waits on it itself.
  std::unique_ptr<ChildProcess> StartAndWait(uint64_t hostId, const std::vector<std::string>& extra = {});

  // Runs the traffic generator to completion against one listener ("text",
  // "bin" or "unix") of the daemon last started by StartAndWait: every one
  // of `series` counters of host 1, named prefix + index, sent `passes`
  // times with value 1. Returns the number of observations sent (-1 when
  // the generator failed or dropped any).
  int64_t SendCounters(const std::string& mode, const std::string& prefix, int series, int passes) const;
  int64_t SendCounters(const Traffic& traffic) const;

  // Changes the API stand-in's faults (a JSON object of its control
  // endpoint, e.g. {"fail_share":0}); whether it accepted them.
  bool SetApiFaults(const std::string& json) const;

  // Sends one datagram to the text listener; whether it went out whole.
  bool SendText(const std::string& datagram) const;

  // Waits until the API took every series of `prefix` with the sum `sum`
  // (or `limit` of real time passed); returns what it took.
  std::map<std::string, SeriesTotal> WaitDelivered(const std::string& prefix, size_t series, double sum,
                                                   std::chrono::milliseconds limit);

  const DaemonPrograms& programs() const { return programs_; }
  const TempDir& dir() const { return dir_; }
  StandinProcess& api() { return *api_; }
  std::string apiUrl() const { return api_->url() + "/api"; }
  std::string recordFile() const { return dir_ / "api.jsonl"; }
  std::string unixSocket() const { return dir_ / "ipc.gob"; }
  std::string stateFile() const { return dir_ / "state.dat"; }
  std::string spoolDir() const { return dir_ / "spool"; }
  int textPort() const { return textPort_; }
  int binPort() const { return binPort_; }

 private:
  DaemonPrograms programs_;
  TempDir dir_;
  std::string token_;
  std::unique_ptr<StandinProcess> api_;
  int textPort_ = 0;
  int binPort_ = 0;
};

// Sleeps until `second` past the start of a minute: this minute's, or the
// next one's when that moment has passed. Only for tests about wall-clock
// minutes (a stop just before a minute's snapshot, two runs in one minute).
inline void SleepUntilSecondOfMinute(std::chrono::milliseconds second) {
  const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() % std::chrono::minutes(1));
  auto wait = second - into;
  if (wait < std::chrono::milliseconds(0)) wait += std::chrono::minutes(1);
  std::this_thread::sleep_for(wait);
}

// The exit status of a raw wait status; -signal when a signal ended it.
int ExitStatus(int waitStatus);

}  // namespace rdz::testkit
