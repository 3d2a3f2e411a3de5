// The status answer: what the daemon is doing, as one JSON document built
// from read-only views of the running process (the pipeline's View, the
// task table, the last check-in). The field names are listed in the README
// ("Status"); `status` prints the document or a text form of it, `top`
// turns successive documents into rates.
//
// Figures over a window (the last minute, the last ten minutes) are the
// difference between the running totals now and a sample taken about that
// long ago: Sample keeps one a second (the control server calls it), for
// ten minutes.
//
// Threading: one thread at a time (the control server's); the sources are
// read-only and safe to call from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "health/health.h"
#include "pipeline/pipeline.h"
#include "telemetry/ts.h"

namespace rdz::control {

// How long the API may have been down before the status is not OK.
inline constexpr std::chrono::seconds kApiDownProblemAfter{600};
// Task state words that count as OK.
bool TaskStateOk(std::string_view word);

// What the answer says about the process itself.
struct ProcessInfo {
  std::string version;
  std::string build;
  uint64_t hostId = 0;
  std::string apiUrl;  // as shown: without its password
};

// The read-only views the answer is built from.
struct StatusSources {
  ProcessInfo info;
  // The pipeline's figures. Required.
  std::function<pipeline::Pipeline::View()> pipeline;
  // The task table. Required.
  health::TaskTable* tasks = nullptr;
  // The time of the last check-in (0: none yet); null: none.
  std::function<telemetry::Ts()> lastCheckin;
  // Seconds since the process started; null: base::GetUptimeSeconds.
  std::function<uint32_t()> uptime;
  // Null: the real clock.
  std::shared_ptr<base::Clock> clock;
};

class StatusBuilder {
 public:
  // Windows reach back at most to the builder's making, from which on
  // everything counts (make it before the listeners read anything).
  explicit StatusBuilder(StatusSources sources);

  // Takes a sample of the running totals and forgets those older than ten
  // minutes.
  void Sample();

  // The answer to a control request: the status document for "status", an
  // error document for anything else.
  std::string Handle(std::string_view request);

  // The status document.
  std::string Answer();

 private:
  // The running totals the windows are taken of.
  struct Totals {
    base::MonoTime at;
    std::vector<std::pair<ingest::IngestReceived, ingest::IngestLosses>> listeners;  // in the View's order
    uint64_t posts = 0;
    uint64_t failures = 0;
  };
  static Totals totalsOf(const pipeline::Pipeline::View& v, base::MonoTime at);
  // The newest sample at least `ago` old, else the oldest.
  const Totals& sampleAgo(base::MonoTime now, base::Duration ago) const;

  StatusSources src_;
  std::deque<Totals> samples_;
};

}  // namespace rdz::control
