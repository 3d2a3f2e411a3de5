/*
 * Tracks what tasks report and notices when they fall silent. A report goes through the task's
 * handle, which takes its own lock, has the table store the word under the table's lock, and then
 * passes the stored word to the subscriber. Handles with a timeout also run a watchdog thread that
 * compares the clock with the last report. Ending a task marks the handle as exited, wakes that
 * thread and waits for it; a later report raises a Panic.
 */
#include "health/health.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <unordered_map>

#include "base/panic.h"
#include "log/log.h"

namespace rdz::health {

using namespace std::chrono_literals;

TaskTable::TaskTable(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::RealClock()) {}

TaskTable& ProcessTable() {
  static TaskTable* t = new TaskTable;  // never destroyed: tasks may report during exit
  return *t;
}

std::string TaskTable::Update(const std::string& name, const std::string& state, const std::string& event) {
  telemetry::Ts now = telemetry::FromTimePoint(clock_->Now());
  std::lock_guard<std::mutex> l(mu_);
  std::string word = state;
  // The final word depends on the one stored before: Started, Warn, Exited ends as "ExitedWarn",
  // while after "Error" or "Timeout" the plain "Exited" stays.
  if (state == "Exited") {
    auto it = tasks_.find(name);
    const std::string prev = it == tasks_.end() ? "" : it->second.Status;
    if (it == tasks_.end() || prev == "OK" || prev == "Started" || prev == "ExitedOK") {
      word = "ExitedOK";
    } else if (prev == "Warn" || prev == "ExitedWarn") {
      word = "ExitedWarn";
    }
  }
  tasks_[name] = TaskStatus{name, word, event, now};
  if (observer_) observer_(tasks_[name]);
  return word;
}

void TaskTable::Observe(std::function<void(const TaskStatus&)> observer) {
  std::lock_guard<std::mutex> l(mu_);
  observer_ = std::move(observer);
}

std::string TaskTable::getState(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? std::string() : it->second.Status;
}

std::vector<TaskStatus> TaskTable::TasksLocked() {
  std::vector<TaskStatus> out;
  out.reserve(tasks_.size());
  for (const auto& [name, st] : tasks_) out.push_back(st);
  return out;
}

std::shared_ptr<State> TaskTable::StartWithTimeout(const std::string& name, base::Duration timeout) {
  log::Debugln("checkin start for", name);
  std::shared_ptr<State> s(new State(*this, name));
  Update(name, "Started", "");
  if (timeout > 0s) {
    // The new thread begins by taking this lock, so it cannot read lastTs_ or go on before both
    // fields are set. Its captured pointer keeps the handle alive until manage returns.
    std::lock_guard<std::mutex> l(s->mux_);
    s->lastTs_ = clock_->Now();
    s->watchdog_ = std::thread([s, timeout] { s->manage(timeout); });
  }
  return s;
}

std::shared_ptr<State> TaskTable::Start(const std::string& name) { return StartWithTimeout(name, base::Duration(0)); }

State::~State() {
  // The watchdog holds a reference until the task exits and Exit joins it,
  // so it can only still run here if this is the watchdog's own last step.
  if (watchdog_.joinable()) watchdog_.detach();
}

void State::setState(const std::string& state, const std::string& event) {
  std::lock_guard<std::mutex> l(mux_);
  if (exited_) throw Panic("checkin " + state + " for exited " + name_);
  std::string word = table_.Update(name_, state, event);
  // A zero lastTs_ marks a handle without a watchdog, and it stays zero.
  if (lastTs_ != base::WallTime{}) lastTs_ = table_.clock().Now();
  // Tests the requested state, because the stored word may already be "ExitedOK" or "ExitedWarn".
  if (state == "Exited") {
    exited_ = true;
    exitedSignal_.Cancel();
  }
  if (cb_) cb_(word);
}

void State::CondOk(bool ok) {
  if (ok) {
    setState("OK", "");
  } else {
    setState("Error", "");
  }
}
void State::Error(const std::string& event) { setState("Error", event); }
void State::Ok() { setState("OK", ""); }
void State::Unfinished(const std::string& event) { setState("Unfinished", event); }
void State::Warn(const std::string& event) { setState("Warn", event); }
std::string State::Get() { return table_.getState(name_); }

void State::Subscribe(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> l(mux_);
  cb_ = std::move(callback);
}

void State::Exit() { exit(std::uncaught_exceptions() > 0); }

void State::exit(bool panicking) {
  // Recording "Error" first keeps the end from being stored as "ExitedOK" or "ExitedWarn".
  if (panicking) setState("Error", "");
  setState("Exited", "");
  std::thread w;
  {
    std::lock_guard<std::mutex> l(mux_);
    // The thread is moved out under the lock but joined after its release: manage needs the same
    // lock to see exited_ and return, so joining while holding it would deadlock.
    w.swap(watchdog_);
  }
  if (w.joinable()) {
    // A thread cannot join itself, so the watchdog's own thread is detached instead.
    if (w.get_id() == std::this_thread::get_id()) {
      w.detach();
    } else {
      w.join();
    }
  }
}

void State::manage(base::Duration timeout) {
  pthread_setname_np(pthread_self(), "watchdog");
  std::unique_lock<std::mutex> l(mux_);
  base::Duration wait = timeout;
  bool timedOut = false;
  std::optional<base::WallTime> lastWarning;
  while (!exited_) {
    // Reports need this lock, so it is released during the sleep; exited_ is then checked again
    // because the task may have ended meanwhile.
    l.unlock();
    table_.clock().SleepFor(wait, &exitedSignal_);
    l.lock();
    if (exited_) break;
    auto now = table_.clock().Now();
    auto elapsed = now - lastTs_;
    if (elapsed < timeout) {
      // Sleeps just the remainder: with a 10 s timeout and a report 4 s into the sleep, 6 s have
      // passed on waking and 4 s are left.
      wait = timeout - elapsed;
      timedOut = false;
      continue;
    }
    // Stores "Timeout" once per silent spell; a wake-up that finds a recent report resets the
    // flag.
    if (!timedOut) {
      // Only the word changes: the task's last report time stays as it was.
      std::string word = table_.Update(name_, "Timeout", "");
      if (cb_) cb_(word);
    }
    // With a 25 s timeout and lasting silence, the wake-ups at 25, 50, 75 and 100 s warn at 25 and
    // 100.
    if (!lastWarning || now - *lastWarning >= 60s) {
      log::Warnln("checkin timeout for", name_);
      lastWarning = now;
    }
    wait = timeout;
    timedOut = true;
  }
}

ExitGuard::~ExitGuard() {
  try {
    // Comparing with the count at construction detects an exception that began inside the scope. A
    // guard made during unwinding starts at 1, so just a count of 2 or more means failure.
    state_->exit(std::uncaught_exceptions() > exceptions_);
  } catch (const Panic& p) {
    log::Warnf("%s", p.message());
  }
}

}  // namespace rdz::health
