#include "control/status.h"

#include <algorithm>
#include <utility>

#include "base/json_writer.h"
#include "base/uptime.h"

namespace rdz::control {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kKeepSamples = 10min + 2s;

uint64_t unixSeconds(base::WallTime t) {
  if (t == base::WallTime{}) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// a - b for running totals (a counter never goes down; a listener that is
// gone from the view counts from zero).
uint64_t since(uint64_t a, uint64_t b) { return a >= b ? a - b : a; }

void writeListenerFigures(base::JsonWriter& w, const ingest::IngestReceived& r, const ingest::IngestLosses& l) {
  w.BeginObject();
  w.Key("datagrams").Uint(r.datagrams);
  w.Key("observations").Uint(r.observations);
  w.Key("bad_input").Uint(l.badInput);
  w.Key("kernel_drops").Uint(l.kernelDrops);
  w.Key("truncated").Uint(l.truncated);
  w.Key("queue_full").Uint(l.queueFull);
  w.Key("refused_connections").Uint(l.refusedConnections);
  w.EndObject();
}

}  // namespace

bool TaskStateOk(std::string_view word) { return word == "OK" || word == "Started" || word == "ExitedOK"; }

StatusBuilder::StatusBuilder(StatusSources sources) : src_(std::move(sources)) {
  if (!src_.clock) src_.clock = base::RealClock();
  if (!src_.uptime) src_.uptime = [] { return base::GetUptimeSeconds(); };
  // Nothing counted yet: a window reaching back before the first real
  // sample counts from the start.
  samples_.push_back(Totals{src_.clock->Monotonic(), {}, 0, 0});
}

StatusBuilder::Totals StatusBuilder::totalsOf(const pipeline::Pipeline::View& v, base::MonoTime at) {
  Totals t;
  t.at = at;
  for (const auto& l : v.listeners) t.listeners.emplace_back(l.received, l.losses);
  t.posts = v.posts.posts;
  t.failures = v.posts.failures;
  return t;
}

void StatusBuilder::Sample() {
  const base::MonoTime now = src_.clock->Monotonic();
  samples_.push_back(totalsOf(src_.pipeline(), now));
  while (samples_.size() > 1 && now - samples_.front().at > kKeepSamples) samples_.pop_front();
}

const StatusBuilder::Totals& StatusBuilder::sampleAgo(base::MonoTime now, base::Duration ago) const {
  const Totals* best = &samples_.front();
  for (const Totals& t : samples_) {
    if (now - t.at < ago) break;
    best = &t;
  }
  return *best;
}

std::string StatusBuilder::Handle(std::string_view request) {
  if (request == "status") return Answer();
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject().Key("error").String("unknown request").EndObject();
  return out;
}

std::string StatusBuilder::Answer() {
  const pipeline::Pipeline::View v = src_.pipeline();
  const base::MonoTime mono = src_.clock->Monotonic();
  const base::WallTime wall = src_.clock->Now();
  const Totals now = totalsOf(v, mono);
  const Totals& minuteAgo = sampleAgo(mono, 60s);
  const Totals& tenAgo = sampleAgo(mono, 600s);

  std::vector<health::TaskStatus> tasks;
  {
    std::lock_guard l(src_.tasks->CheckinMutex());
    tasks = src_.tasks->TasksLocked();
  }
  std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });

  std::vector<std::string> problems;
  for (const auto& t : tasks) {
    if (!TaskStateOk(t.Status)) problems.push_back("task " + t.Name + " is " + t.Status);
  }
  const auto& p = v.posts;
  if (!p.apiUp && wall - p.since > kApiDownProblemAfter) {
    problems.push_back("API down for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wall - p.since).count()) + "s");
  }

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("version").String(src_.info.version);
  w.Key("build").String(src_.info.build);
  w.Key("time").Uint(unixSeconds(wall));
  w.Key("uptime_seconds").Uint(src_.uptime());
  w.Key("host_id").Uint(src_.info.hostId);
  w.Key("api_url").String(src_.info.apiUrl);
  w.Key("ok").Bool(problems.empty());
  w.Key("problems").BeginArray();
  for (const auto& pr : problems) w.String(pr);
  w.EndArray();

  w.Key("listeners").BeginArray();
  for (size_t i = 0; i < v.listeners.size(); ++i) {
    const auto& l = v.listeners[i];
    w.BeginObject();
    w.Key("name").String(l.name);
    w.Key("address").String(l.address);
    w.Key("total");
    writeListenerFigures(w, l.received, l.losses);
    ingest::IngestReceived r;
    ingest::IngestLosses lo;
    if (i < minuteAgo.listeners.size()) {
      const auto& [r0, l0] = minuteAgo.listeners[i];
      r = {since(l.received.datagrams, r0.datagrams), since(l.received.observations, r0.observations)};
      lo = {since(l.losses.kernelDrops, l0.kernelDrops), since(l.losses.truncated, l0.truncated),
            since(l.losses.queueFull, l0.queueFull), since(l.losses.badInput, l0.badInput),
            since(l.losses.refusedConnections, l0.refusedConnections)};
    } else {
      r = l.received;
      lo = l.losses;
    }
    w.Key("last_minute");
    writeListenerFigures(w, r, lo);
    w.EndObject();
  }
  w.EndArray();

  w.Key("series").BeginObject();
  w.Key("held").Uint(v.series.series);
  w.Key("max").Uint(v.maxSeries);
  w.Key("largest_host").Uint(v.series.largestHost);
  w.Key("max_per_host").Uint(v.maxSeriesPerHost);
  w.Key("refused").Uint(v.series.refused);
  w.Key("last_flushed_minute").Uint(v.series.lastFlush != 0 ? v.series.lastFlush - 60 : 0);
  w.EndObject();

  w.Key("backlog").BeginObject();
  w.Key("units").Uint(v.backlog.units);
  w.Key("bytes").Uint(v.backlog.bytes);
  w.Key("bound").Int(v.backlogBound);
  w.Key("capacity").Int(v.backlogCapacity);
  w.EndObject();

  w.Key("api").BeginObject();
  w.Key("state").String(p.apiUp ? "up" : "down");
  w.Key("since").Uint(unixSeconds(p.since));
  w.Key("last_post");
  if (p.posts == 0) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("time").Uint(unixSeconds(p.lastAt));
    w.Key("status").Int(p.lastStatus);
    w.Key("error").String(p.lastError);
    w.Key("duration_ms").Double(std::chrono::duration<double, std::milli>(p.lastDuration).count());
    w.EndObject();
  }
  w.Key("posts_total").Uint(p.posts);
  w.Key("failures_total").Uint(p.failures);
  w.Key("posts_last_minute").Uint(since(now.posts, minuteAgo.posts));
  w.Key("posts_10m").Uint(since(now.posts, tenAgo.posts));
  w.Key("failures_10m").Uint(since(now.failures, tenAgo.failures));
  w.Key("payload_limit").Int(v.payloadLimit);
  w.Key("payload_halvings").Uint(v.degraded.payloadHalvings);
  w.Key("retries").Uint(v.degraded.retries);
  w.EndObject();

  w.Key("delivery").BeginObject();
  w.Key("archived").Uint(v.degraded.unitsArchived);
  w.Key("spooled").Uint(v.degraded.spool.written);
  w.Key("discarded").Uint(v.degraded.unitsDiscarded);
  w.Key("archive_upload_failures").Uint(v.degraded.uploadFailures);
  w.Key("spool_sent").Uint(v.degraded.spool.sent);
  w.Key("spool_dropped").Uint(v.degraded.spool.droppedBound + v.degraded.spool.droppedAge);
  w.Key("checkpoint_failures").Uint(v.degraded.checkpointFailures);
  w.EndObject();

  w.Key("tasks").BeginArray();
  for (const auto& t : tasks) {
    w.BeginObject();
    w.Key("name").String(t.Name);
    w.Key("state").String(t.Status);
    w.Key("event").String(t.Event);
    w.Key("since").Uint(t.Ts);
    w.EndObject();
  }
  w.EndArray();

  w.Key("checkin").BeginObject();
  w.Key("last").Uint(src_.lastCheckin ? src_.lastCheckin() : 0);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace rdz::control
