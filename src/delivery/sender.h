// The sender task: takes work units from the dispatch queue one at a time
// (packed by the dispatcher; a raw unit raises a Panic), posts them to the
// API's series endpoint and decides what happens after a failure:
//  - the API said the request was too large (413): the payload limit is
//    halved while it is above its floor, and the unit goes to the archive
//    in a task of its own;
//  - any other failure while the API has been failing for at most 600 s
//    (by the process uptime counter, since the last success or the start):
//    the unit goes back to the dispatcher on `retries`;
//  - any other failure after that: the unit goes to the archive, in the
//    sender task itself.
// A failure whose text contains "i/o timeout" within those 600 s also puts
// a connectivity event on the event queue. Every outcome is reported to the
// task's check-in state.
//
// With a local spool and no S3 archive, "goes to the archive" above means
// the spool (see archive.h), except for a unit refused as too large at the
// payload floor, which sending again cannot help. A unit that came from the
// spool never goes to the archive nor back on `retries`: after a 2xx its
// file is removed; refused, it stays in the spool for a later send tick
// (refused as too large at the floor, it is given up with a discard line).
// A unit with a copy in the spool (the dispatcher's journal) follows the
// rules of the live units; after a 2xx its copy is removed, and the archive
// decides the copy's fate wherever else the unit ends.
// ApiUp tells the dispatcher whether the last post was taken, so spooled
// units go out only while the API takes posts.
//
// Threading: one sender task. It waits on `retries` and `events` when they
// are full. lastSuccess is kept in the Sender object, so a restarted task
// carries it over; the payload limit is a shared atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/records.h"
#include "api/services.h"
#include "base/chan.h"
#include "base/clock.h"
#include "delivery/archive.h"
#include "delivery/payload_limit.h"
#include "delivery/spool.h"
#include "delivery/workunit.h"
#include "health/health.h"

namespace rdz::delivery {

// After this many seconds of failures, units are archived, not retried.
inline constexpr uint32_t kMaxDownSeconds = 600;

inline constexpr const char* kConnectivityEventType = "Intermittent Connectivity to Datacenter!";
inline constexpr const char* kConnectivityEventMessage =
    "Experiencing connection timeouts against API - missing data may result.";

// What the sender has just done with a unit (for tests that follow it).
enum class SenderStep {
  kDelivered,  // the API took it
  kRetried,    // it went back on retries
  kArchiving,  // refused as too large: handed to an archive task
  kArchived,   // the API is down too long: archived in the sender task
  kSpoolKept,  // a unit from the spool was refused and stays there
};

struct SenderOptions {
  // Posts the units (AddSeriesCompressed).
  api::MetricsService metrics{nullptr};
  // Halved on a 413 answer. Required.
  PayloadLimit* limit = nullptr;
  // Where units that are not retried are archived. Required.
  Archive* archive = nullptr;
  // Where units handed out from the spool came from; null: no spool.
  Spool* spool = nullptr;
  // The host id of the connectivity event.
  uint64_t hostId = 0;
  // Seconds since the process started; null: base::GetUptimeSeconds.
  std::function<uint32_t()> uptime;
  // Request times and the event's start; null: the real clock.
  std::shared_ptr<base::Clock> clock;
  // Called after each unit; may be null.
  std::function<void(SenderStep)> observe;
};

class Sender {
 public:
  using Units = Chan<PendingUnit>;

  explicit Sender(SenderOptions options);

  // The task body: handles every unit of `dispatch` until it is closed and
  // drained.
  void sender(Units& dispatch, Units& retries, Chan<api::Event>& events, health::State& state);

  // The uptime reading of the last successful post (0 before the first).
  uint32_t lastSuccess() const { return lastSuccess_; }
  // The units returned to the dispatcher for a retry so far. Any thread.
  uint64_t Retries() const { return retries_.load(std::memory_order_relaxed); }
  // Whether the last post was taken (true before the first). Any thread.
  bool ApiUp() const { return apiUp_.load(std::memory_order_relaxed); }

  // The comment and counts of the unit whose post has not returned yet, if
  // any: what an exit that runs out of time writes off. Any thread.
  struct Posted {
    std::string comment;
    api::SeriesCounts counts;
    bool spooled = false;  // a unit taken from the spool: its file stays there
    std::string journal;   // the unit's copy in the spool, if any
  };
  std::optional<Posted> Posting() const;

 private:
  void send(PendingUnit unit, Units& retries, Chan<api::Event>& events, health::State& state);
  void observe(SenderStep step) const {
    if (opts_.observe) opts_.observe(step);
  }

  SenderOptions opts_;
  uint32_t lastSuccess_ = 0;
  std::atomic<uint64_t> retries_{0};
  std::atomic<bool> apiUp_{true};
  mutable std::mutex postingMu_;
  std::optional<Posted> posting_;
};

}  // namespace rdz::delivery
