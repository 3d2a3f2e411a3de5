/*
 * Events pass through up to two threads on their way to the API. ReportEvents takes them off the
 * queue, holds throttled ones in a slot per type until a tick, and dispatches the rest at once.
 * Dispatch either calls the API directly or, for a durable type, hands the event to the thread
 * running scheduleEventDurable, which sends it and retries failures on a RepeatingTimer. Closing
 * the ticks, not the events, ends the work: slots are flushed, then the durable queue is closed
 * and its thread joined.
 */
#include "agent/events.h"

#include <map>
#include <thread>
#include <utility>

#include "base/ident.h"
#include "base/panic.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace rdz::agent {
namespace {

base::Clock& clockOr(base::Clock* clock) { return clock ? *clock : *base::RealClock(); }

api::Event newEvent(base::Clock& clock, uint64_t hostID, std::string type, std::string message) {
  api::Event e;
  e.Start = telemetry::FromTimePoint(clock.Now());
  // Drawn once when the event is built, so two startup events differ in UUID even when all else is
  // equal.
  e.UUID = base::Rand();
  e.Host = hostID;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

// A timer that puts the time on C() every `every`, dropping a tick while
// the previous one has not been taken. The state is shared with the armed
// timer function, so Stop may return while that function still runs.
class RepeatingTimer {
 public:
  RepeatingTimer(std::shared_ptr<base::Clock> clock, base::Duration every)
      : s_(std::make_shared<State>(std::move(clock), every)) {
    // The timer function takes the same lock, so even if it fires at once on another thread it
    // waits until s_->timer has been stored.
    std::lock_guard l(s_->mu);
    arm(s_);
  }
  ~RepeatingTimer() { Stop(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  Chan<base::WallTime>& C() { return s_->ch; }
  void Stop() {
    std::lock_guard l(s_->mu);
    // The flag covers a timer function that has already begun and is waiting for the lock: it sees
    // the flag and does not arm again. Calling Stop twice does no harm, as happens when the
    // destructor follows an explicit call.
    s_->stopped = true;
    if (s_->timer) s_->timer->Stop();
  }

 private:
  struct State {
    State(std::shared_ptr<base::Clock> c, base::Duration e) : clock(std::move(c)), every(e) {}
    const std::shared_ptr<base::Clock> clock;
    const base::Duration every;
    std::mutex mu;
    bool stopped = false;
    std::shared_ptr<base::Timer> timer;
    Chan<base::WallTime> ch{1};
  };
  // Called with s->mu held.
  static void arm(const std::shared_ptr<State>& s) {
    // Each call arms a single shot and the function arms the next one, so the interval counts from
    // the moment the function ran. The captured pointer keeps the state alive for it.
    s->timer = s->clock->AfterFunc(s->every, [s] {
      std::lock_guard l(s->mu);
      if (s->stopped) return;
      // A blocking send here would hold the lock while the channel is full, and Stop would then
      // wait for the lock.
      s->ch.TrySend(s->clock->Now());
      arm(s);
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace

void SendStartupEvent(EventClient& client, uint64_t hostID, const std::string& name, const std::string& version,
                      base::Clock* clock) {
  api::Event e = newEvent(clockOr(clock), hostID, "Agent Startup", Sprintf("%s starting version %s", name, version));
  if (client.Create(e).ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(EventClient& client, uint64_t hostID, const std::string& message, base::Clock* clock) {
  log::Println("sending shutdown event");
  api::Event e = newEvent(clockOr(clock), hostID, "Agent Shutdown", message);
  auto r = client.Create(e);
  if (!r.ok()) log::Println("could not send shutdown event:", r.err->message());
}

bool sendEventToAPI(EventClient& client, api::Event& event) {
  auto r = client.Create(event);
  if (!r.ok()) {
    log::Warnln("error sending event to API:", r.err->message());
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.UUID, event.Start, event.Type);
  return true;
}

EventReporter::EventReporter(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()) {}

void EventReporter::RegisterThrottle(const std::string& type) {
  std::lock_guard l(mu_);
  throttled_.insert(type);
}

void EventReporter::RegisterDurable(const std::string& type) {
  std::lock_guard l(mu_);
  durable_.insert(type);
}

void EventReporter::SetDurableEventRetryInterval(base::Duration interval) {
  std::lock_guard l(mu_);
  retryInterval_ = interval;
}

bool EventReporter::isThrottled(const std::string& type) {
  std::lock_guard l(mu_);
  return throttled_.count(type) > 0;
}

bool EventReporter::isDurable(const std::string& type) {
  std::lock_guard l(mu_);
  return durable_.count(type) > 0;
}

void EventReporter::ReportEvents(EventClient& client, Chan<api::Event>& events, Chan<base::WallTime>& ticks,
                                 base::Duration interval, Chan<std::monostate>* done) {
  // Undone in reverse order on every way out: first the durable sender is
  // stopped and waited for, then `done` is closed.
  struct CloseDone {
    Chan<std::monostate>* done;
    ~CloseDone() {
      if (done) done->Close();
    }
  } closeDone{done};

  std::unique_ptr<Chan<api::Event>> durable;
  Chan<std::monostate> finished{0};
  std::thread durableSender;
  base::Duration retryInterval;
  {
    // Both settings are read once; a retry interval changed later takes effect at the next
    // ReportEvents.
    std::lock_guard l(mu_);
    if (!durable_.empty()) durable = std::make_unique<Chan<api::Event>>(1);
    retryInterval = retryInterval_;
  }
  if (durable) {
    // The thread uses locals of this function by reference, so it must be joined before they go;
    // StopDurable sees to that.
    durableSender = std::thread([&] {
      pthread_setname_np(pthread_self(), "eventsDurable");
      scheduleEventDurable(client, *durable, retryInterval, finished);
    });
  }
  // Declared after the queue, the channel and the thread, so it is destroyed before them, also
  // when dispatch throws. Destroying a thread that is still joinable would end the process.
  struct StopDurable {
    Chan<api::Event>* q;
    Chan<std::monostate>& finished;
    std::thread& t;
    ~StopDurable() {
      if (!q) return;
      q->Close();
      finished.Recv();
      t.join();
    }
  } stopDurable{durable.get(), finished, durableSender};

  auto dispatch = [&](api::Event& e) {
    if (isDurable(e.Type)) {
      if (!durable) throw Panic("Event registered after ReportEvents");
      // The queue holds one event, so while the durable sender is busy with a slow call a further
      // event can block the reporter here.
      durable->Send(std::move(e));
    } else {
      sendEventToAPI(client, e);
    }
  };

  struct eventReport {
    std::optional<api::Event> event;
    // Starts at the clock's epoch, so with real times the first event of a type goes out at the
    // next tick.
    base::WallTime lastSent{};
  };
  std::map<std::string, eventReport> slots;

  Chan<api::Event>* in = &events;
  for (;;) {
    std::optional<api::Event> ev;
    std::optional<base::WallTime> tick;
    int which = Select(OnRecv(in, ev), OnRecv(ticks, tick));
    if (which == 0) {
      if (!ev) {
        in = nullptr;  // closed: keep serving ticks
        continue;
      }
      if (isThrottled(ev->Type)) {
        // Overwrites an event still waiting in the slot, which is how only the newest one survives
        // until the tick.
        slots[ev->Type].event = std::move(*ev);
      } else {
        dispatch(*ev);
      }
      step(EventStep::kEvent);
      continue;
    }
    if (!tick) {
      // The last flush ignores the interval, as no later tick could send these events.
      for (auto& [type, slot] : slots) {
        if (slot.event) dispatch(*slot.event);
        slot.event.reset();
      }
      return;
    }
    for (auto& [type, slot] : slots) {
      // The comparison is strict: with an interval of one hour and a send at 1 s, a tick at 3601 s
      // still drops the event and one at 3602 s sends it.
      if (slot.event && *tick - slot.lastSent > interval) {
        dispatch(*slot.event);
        // Set whether or not the API took the event, so a failed send also uses up the interval.
        slot.lastSent = *tick;
      }
      // Clears the slot even when nothing was sent: an event inside the interval is dropped, not
      // put off.
      slot.event.reset();
    }
    step(EventStep::kTick);
  }
}

void EventReporter::scheduleEventDurable(EventClient& client, Chan<api::Event>& durable, base::Duration retryInterval,
                                         Chan<std::monostate>& finished) {
  RepeatingTimer timer(clock_, retryInterval);
  std::map<std::string, api::Event> pending;
  for (;;) {
    std::optional<api::Event> ev;
    std::optional<base::WallTime> fired;
    int which = Select(OnRecv(durable, ev), OnRecv(timer.C(), fired));
    if (which == 0) {
      // The queue was closed; whatever is still pending is given up with the map.
      if (!ev) break;
      if (!sendEventToAPI(client, *ev)) {
        // The key is copied out first because the event, its type included, is moved from in the
        // next statement.
        std::string type = ev->Type;
        pending.insert_or_assign(std::move(type), std::move(*ev));
      }
      step(EventStep::kDurableSent);
      continue;
    }
    // One failure does not end the round, and erase returns the next entry, so the iterator stays
    // valid.
    for (auto it = pending.begin(); it != pending.end();) {
      if (sendEventToAPI(client, it->second)) {
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    step(EventStep::kRetryRound);
  }
  timer.Stop();
  // Closing is the signal itself, no value is sent; it releases the Recv in StopDurable.
  finished.Close();
}

}  // namespace rdz::agent
