/*
 * Setup stores the identity and the client under the table's lock, Send copies what it needs out
 * under that lock and calls the API with the copies, and SendLoop turns a stream of ticks into
 * calls of Send. Until Setup has supplied a client, Send ends in a warning. The due time lives in
 * SendLoop alone, so a loop that is started again sends on its first tick.
 */
#include "agent/checkin.h"

#include <unistd.h>

#include "agent/time_text.h"
#include "base/format.h"
#include "base/ident.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace rdz::agent {

void Checkin::Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
                    std::shared_ptr<api::Client> client) {
  telemetry::Ts now = telemetry::FromTimePoint(table_.clock().Now());
  std::lock_guard l(table_.CheckinMutex());
  status_.Pid = getpid();
  status_.Version = version;
  status_.Started = now;
  status_.Ts = now;
  auto space = buildVersion.rfind(' ');
  status_.Sha = space == std::string::npos || space == 0 ? "" : buildVersion.substr(space + 1);
  agentName_ = agentName;
  client_ = std::move(client);
}

api::AgentStatus Checkin::Status() {
  std::lock_guard l(table_.CheckinMutex());
  return status_;
}

void Checkin::Send(uint64_t hostID) {
  telemetry::Ts now = telemetry::FromTimePoint(table_.clock().Now());
  api::AgentStatus copy;
  std::string agent;
  std::shared_ptr<api::Client> client;
  {
    std::lock_guard l(table_.CheckinMutex());
    status_.Ts = now;
    copy = status_;
    // The tasks go into the copy and not into status_, so they do not pile up from one send to the
    // next.
    for (auto& t : table_.TasksLocked()) {
      copy.Tasks.push_back(api::AgentTaskStatus{std::move(t.Name), std::move(t.Status), std::move(t.Event), t.Ts});
    }
    agent = agentName_;
    client = client_;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no client set up");
    return;
  }
  api::ApiResult r = client->Agents.CheckIn(hostID, agent, std::move(copy));
  // An answer other than 200 carries its status beside the error; report
  // the status, which says more than the error built from it.
  if (r.resp && r.resp->statusCode != 200) {
    log::Println("checkin failed with http status", r.resp->statusCode, r.resp->status);
  } else if (!r.err.ok()) {
    log::Warnln("checkin failed:", r.err->message());
  } else {
    log::Println("checkin OK");
  }
}

void Checkin::SendLoop(const std::string& apiToken, uint64_t hostID, Chan<base::WallTime>& ticks) {
  const uint32_t seed = static_cast<uint32_t>(base::IDFromString(Sprintf("%s:%d", apiToken, hostID)));
  telemetry::Ts next = 0;
  while (auto tick = ticks.Recv()) {
    // Zero means nothing has been sent yet; a tick exactly at the due second is let through.
    if (next != 0 && telemetry::FromTimePoint(*tick) < next) continue;
    Send(hostID);
    // The next minute, or this one when it starts right now.
    auto from = std::chrono::ceil<std::chrono::minutes>(table_.clock().Now());
    // Sent at 12:00:17, the minute rounds up to 12:01:00 and the next check-in falls from 12:01:00
    // to 12:01:59.
    next = telemetry::RandomlyWithinNext(telemetry::FromTimePoint(from), 60, seed);
    log::Debugln("\tCheckin done! Go again at",
                 FormatTime(std::chrono::system_clock::time_point(std::chrono::seconds(next))));
  }
}

Checkin& ProcessCheckin() {
  static Checkin* c = new Checkin(health::ProcessTable());  // never destroyed: used until the process ends
  return *c;
}

}  // namespace rdz::agent
