// Task states: the process-wide task table and the State handles of tasks.
//
// Every long-running task takes a State handle when it starts (Start or
// StartWithTimeout) and reports through it what it is doing ("OK", "Warn",
// "Error", ...). The handles write into one task table that check-in sends
// to the API. A handle with a timeout has a watchdog that marks its task
// "Timeout" when it stays silent longer than that, and warns about it at
// most once a minute. The handle records the end of its task on every way
// out ("ExitedOK", "ExitedWarn" or "Exited"): wrap the task body in an
// ExitGuard so that a task leaving through an exception records "Error" and
// then its end, while the exception carries on outward.
//
// The process has one task table (ProcessTable, on the real clock), which
// check-in reports. Only start-up uses it: it hands the table to whatever
// starts tasks (the pipeline, the check-in), which never reaches for it
// itself. Tests make tables of their own on a fake clock.
//
// Thread-safety: everything here may be used from any thread. A task table
// is guarded by its check-in lock (CheckinMutex); each handle has its own
// lock. Lock order: a handle's lock before the check-in lock. A handle's
// state callback runs under the handle's lock, so it must not report
// through the same handle. A table outlives its handles.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "telemetry/ts.h"
#include "base/clock.h"

namespace rdz::health {

// One entry of the task table.
struct TaskStatus {
  std::string Name;
  std::string Status;  // the state word
  std::string Event;   // free text, usually empty or an event identifier
  telemetry::Ts Ts = 0;  // the last change
};

class State;

class TaskTable {
 public:
  // A table whose times and watchdogs follow `clock` (null: the real clock).
  explicit TaskTable(std::shared_ptr<base::Clock> clock = nullptr);
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Records a state of task `name` and returns the word actually stored: a
  // state "Exited" becomes "ExitedOK" after "OK"/"Started"/"ExitedOK" or for
  // an unknown task, "ExitedWarn" after "Warn"/"ExitedWarn", "Exited"
  // otherwise.
  std::string Update(const std::string& name, const std::string& state, const std::string& event);
  // The stored word of a task; empty for an unknown task.
  std::string getState(const std::string& name);
  // The check-in lock: it guards the table, and check-in's own status.
  std::mutex& CheckinMutex() { return mu_; }
  // A copy of every entry, in no particular order. The caller holds CheckinMutex().
  std::vector<TaskStatus> TasksLocked();

  // Creates the handle of task `name`, records "Started", and with a
  // timeout above zero starts its watchdog.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, base::Duration timeout);
  // The same with no timeout.
  std::shared_ptr<State> Start(const std::string& name);

  base::Clock& clock() const { return *clock_; }

  // Calls `observer` with every entry as it is stored (under the table's
  // lock: it must not use the table), for tests that follow what the tasks
  // report.
  void Observe(std::function<void(const TaskStatus&)> observer);

 private:
  const std::shared_ptr<base::Clock> clock_;
  std::function<void(const TaskStatus&)> observer_;
  std::mutex mu_;
  std::unordered_map<std::string, TaskStatus> tasks_;
};

// The process default task table, on the real clock; never destroyed
// (tasks may report during exit).
TaskTable& ProcessTable();

class State {
 public:
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // "OK" when ok, otherwise "Error" with an empty event.
  void CondOk(bool ok);
  void Error(const std::string& event);
  // Records the end of the task: "Error" and then the end when called while
  // an exception is propagating (from a destructor), just the end otherwise.
  // Any report after it raises rdz::Panic.
  void Exit();
  // The task's current word in the task table.
  std::string Get();
  const std::string& Name() const { return name_; }
  void Ok();
  // Sets the one callback called with each stored word (replacing any earlier one).
  void Subscribe(std::function<void(const std::string&)> callback);
  void Unfinished(const std::string& event);
  void Warn(const std::string& event);

 private:
  friend class TaskTable;
  friend class ExitGuard;
  State(TaskTable& table, std::string name) : table_(table), name_(std::move(name)) {}

  void setState(const std::string& state, const std::string& event);
  void exit(bool panicking);
  void manage(base::Duration timeout);

  TaskTable& table_;
  const std::string name_;
  std::mutex mux_;
  base::WallTime lastTs_{};  // zero when the task has no timeout
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
  CancelToken exitedSignal_;  // cancelled at the end, to wake the watchdog
  std::thread watchdog_;
};

// Records the end of a task when the scope ends: Exit() on a normal way
// out; "Error", then the end, when an exception leaves the scope (the
// exception keeps going). A misuse panic from Exit is logged, not thrown.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state)
      : state_(std::move(state)), exceptions_(std::uncaught_exceptions()) {}
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int exceptions_;
};

}  // namespace rdz::health
