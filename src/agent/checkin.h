// Check-in: tells the API about once a minute that this agent process lives
// and what each of its long-running tasks is doing (the task table).
//
// A Checkin holds the agent status (process id, version, start time,
// source revision, time of the latest send) beside the task table it
// reports; both are guarded by the table's check-in lock, which is held only
// to copy them, never during the API call. The process has one Checkin on
// the process task table (ProcessCheckin), which start-up sets up and hands
// to the pipeline's check-in loop.
//
// Threading: Setup is for start-up; Send may be called from any thread;
// SendLoop runs on the check-in task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "health/health.h"

namespace rdz::agent {

class Checkin {
 public:
  // Reports `table` (and reads the time from its clock).
  explicit Checkin(health::TaskTable& table) : table_(table) {}
  Checkin(const Checkin&) = delete;
  Checkin& operator=(const Checkin&) = delete;

  // Fills the agent status: Pid, Version, Started and Ts (now), and Sha,
  // the text after the last space of `buildVersion` (empty when there is no
  // space after its first character). Keeps the client and the agent name.
  void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
             std::shared_ptr<api::Client> client);

  // One check-in: the status with every task of the table, sent through
  // the agents service; the outcome is logged, nothing is retried.
  void Send(uint64_t hostID);

  // The check-in task: the first tick sends; afterwards one check-in a
  // minute, at a second of the next minute seeded by the token and host id.
  // Returns when `ticks` is closed.
  void SendLoop(const std::string& apiToken, uint64_t hostID, Chan<base::WallTime>& ticks);

  // A copy of the agent status (without tasks).
  api::AgentStatus Status();

 private:
  health::TaskTable& table_;
  // Guarded by table_.CheckinMutex().
  api::AgentStatus status_;
  std::string agentName_;
  std::shared_ptr<api::Client> client_;
};

// The process default: the Checkin of health::ProcessTable(); never
// destroyed (used until the process ends).
Checkin& ProcessCheckin();

}  // namespace rdz::agent
