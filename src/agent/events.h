// Event reporting: the startup and shutdown events, and the reporter task
// that sends every other event with optional throttling and durable
// delivery per event type.
//
// Throttled types: of all events of one type at most one is sent per
// interval (the newest pending at the first tick after the interval has
// passed); the others are dropped. Durable types: an event whose send fails
// is kept (the newest per type) and tried again on a timer until the API
// takes it. Other events are sent as they arrive.
//
// Threading: register types and set the retry interval before ReportEvents
// starts; the reporter and its durable sender run on two threads of their
// own, joined by a queue of one event. The startup and shutdown events are
// sent from the calling thread. An EventReporter is meant for one running
// ReportEvents at a time (a restarted task may call it again).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"

namespace rdz::agent {

// The one operation the reporter needs from the API.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // Sends the event; may fill in fields the API defaults (the group).
  virtual api::ApiResult Create(api::Event& event) = 0;
};

// The events service of an API client.
class ApiEventClient final : public EventClient {
 public:
  explicit ApiEventClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::ApiResult Create(api::Event& event) override { return client_->Events.Create(event); }

 private:
  std::shared_ptr<api::Client> client_;
};

// Sends the "Agent Startup" event ("NAME starting version VERSION") at once
// and logs whether it went. `clock` (null: the real clock) gives its start.
void SendStartupEvent(EventClient& client, uint64_t hostID, const std::string& name, const std::string& version,
                      base::Clock* clock = nullptr);

// Sends the "Agent Shutdown" event with `message` at once; logs a failure.
void SendShutdownEvent(EventClient& client, uint64_t hostID, const std::string& message, base::Clock* clock = nullptr);

// One Create call. Logs the outcome; true when the API took the event.
bool sendEventToAPI(EventClient& client, api::Event& event);

// What the reporter has just done (for tests that follow it).
enum class EventStep {
  kEvent,        // the reporter took an event off the queue and handled it
  kTick,         // the reporter handled a tick
  kDurableSent,  // the durable sender tried an event from its queue
  kRetryRound,   // the durable sender finished a round of retries
};

class EventReporter {
 public:
  // The retry interval of durable delivery unless changed.
  static constexpr base::Duration kDefaultRetryInterval = std::chrono::seconds(60);

  // `clock` (null: the real clock) drives the durable retry timer.
  explicit EventReporter(std::shared_ptr<base::Clock> clock = nullptr);

  void RegisterThrottle(const std::string& type);
  void RegisterDurable(const std::string& type);
  void SetDurableEventRetryInterval(base::Duration interval);

  // The reporter task: handles `events` and `ticks` until `ticks` is closed,
  // then dispatches every pending throttled event, waits for the durable
  // sender (whose pending retries are dropped) and closes `done` (when
  // given), on every way out. `interval` is the throttling interval. Raises
  // rdz::Panic "Event registered after ReportEvents" when an event of a
  // durable type arrives although no durable type was registered when it
  // started.
  void ReportEvents(EventClient& client, Chan<api::Event>& events, Chan<base::WallTime>& ticks, base::Duration interval,
                    Chan<std::monostate>* done);

  // The durable sender: sends what arrives on `durable`, keeps the newest
  // failed event of each type and tries those again every `retryInterval`,
  // until `durable` is closed; then closes `finished`.
  void scheduleEventDurable(EventClient& client, Chan<api::Event>& durable, base::Duration retryInterval,
                            Chan<std::monostate>& finished);

  // Called after each step; for tests. Set before ReportEvents starts.
  std::function<void(EventStep)> observe;

 private:
  bool isThrottled(const std::string& type);
  bool isDurable(const std::string& type);
  void step(EventStep s) const {
    if (observe) observe(s);
  }

  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;  // guards the sets and the interval
  std::set<std::string> throttled_;
  std::set<std::string> durable_;
  base::Duration retryInterval_ = kDefaultRetryInterval;
};

}  // namespace rdz::agent
