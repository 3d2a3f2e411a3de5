// The profiler task: collects one kind of runtime profile of this process
// per interval and sends it to the API.
//
// The option "TYPE/INTERVAL" names the kind ("cpu", "heap", "block",
// "mutex", "tasks", "threadcreate") and the interval ("30s", "10m"). A CPU
// profile covers the whole interval; the others are the state at its end.
// The profiler settings a kind needs (the heap sampling rate, the blocking
// and contention sampling) are applied for as long as the task runs and
// restored on every way out.
//
// Threading: Profile runs on a task of its own; one at a time per process
// (the profiler settings are process-wide).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"

namespace rdz::agent {

// The one operation the profiler needs from the API.
class ProfileClient {
 public:
  virtual ~ProfileClient() = default;
  virtual api::ApiResult SendProfile(uint64_t hostID, std::string_view agent, std::string_view profileType,
                                     std::string_view data) = 0;
};

// The agents service of an API client.
class ApiProfileClient final : public ProfileClient {
 public:
  explicit ApiProfileClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::ApiResult SendProfile(uint64_t hostID, std::string_view agent, std::string_view profileType,
                             std::string_view data) override {
    return client_->Agents.SendProfile(hostID, agent, profileType, data);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// The shortest interval the option may give.
inline constexpr base::Duration kMinProfileInterval = std::chrono::seconds(1);

struct ProfileOptions {
  // Paces the intervals (null: the real clock).
  std::shared_ptr<base::Clock> clock;
  // Ends the task (null: runs until the process ends); the error returned
  // is the token's reason.
  base::CancelToken* cancel = nullptr;
};

// The profiler task. Returns only with an error: a bad option (before
// anything is profiled; an interval under kMinProfileInterval is one), a
// CPU profile that cannot start, or cancellation. The option's text is
// escaped in errors.
Status Profile(ProfileClient& client, uint64_t hostID, const std::string& agentName, const std::string& option,
               ProfileOptions opts = {});

}  // namespace rdz::agent
