// Test kit for whole-process tests of the daemon: the API stand-in and the
// daemon started in a private temporary directory on free loopback ports,
// the traffic generator, and what the stand-in recorded.
//
// Each DaemonWorld is independent of others (its own directory, ports,
// state, lock and socket files), so scenarios run side by side.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

// A loopback UDP port that was free a moment ago.
int FreeUdpPort();

// Per series name: the points and the sum of the values the API took
// (answered 200) for names that start with `prefix`.
struct SeriesTotal {
  int64_t points = 0;
  double sum = 0;
};
std::map<std::string, SeriesTotal> DeliveredSeries(const std::string& recordFile, const std::string& prefix);

class DaemonWorld {
 public:
  // Starts the API stand-in (recording to a file, accepting `token`) with
  // the extra stand-in flags given.
  DaemonWorld(DaemonPrograms programs, std::vector<std::string> apiFlags = {}, std::string token = "it-token");

  // The daemon's arguments for this world: token, host id, the API, the
  // three listeners, state, lock and log (standard error) in the directory.
  std::vector<std::string> Args(uint64_t hostId) const;
  // Starts the daemon with Args(hostId) followed by `extra`.
  std::unique_ptr<ChildProcess> Start(uint64_t hostId, const std::vector<std::string>& extra = {}) const;
  // Starts the daemon and waits (up to 20 s) for the line saying its startup
  // event was sent, after which its listeners are open. Returns the child
  // whether the line came or not (the daemon may also have ended): a test
  // that needs the daemon running checks its output or waits on it itself.
  std::unique_ptr<ChildProcess> StartAndWait(uint64_t hostId, const std::vector<std::string>& extra = {}) const;

  // Runs the traffic generator to completion against one listener ("text",
  // "bin" or "unix"): every one of `series` counters of host 1, named
  // prefix + index, sent `passes` times with value 1. Returns the number of
  // observations sent (-1 when the generator failed or dropped any).
  int64_t SendCounters(const std::string& mode, const std::string& prefix, int series, int passes) const;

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
  int textPort() const { return textPort_; }
  int binPort() const { return binPort_; }

 private:
  DaemonPrograms programs_;
  TempDir dir_;
  std::string token_;
  std::unique_ptr<StandinProcess> api_;
  int textPort_;
  int binPort_;
};

// The exit status of a raw wait status; -signal when a signal ended it.
int ExitStatus(int waitStatus);

}  // namespace rdz::testkit
