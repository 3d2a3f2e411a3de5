// The JSON records that travel to and from the Norrith API.
//
// Each record has a Write*Json function that appends its compact JSON form
// through the project's streaming writer, with the keys in their fixed order
// and the omit-when-empty rules of each record. The series records can also
// be read back (DecodeSeriesJson) with the same field names; reading is
// bounds-checked and treats its input as outside data.
//
// All functions are pure and thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace rdz::api {

// One data point: X seconds after the series' start, value Y.
struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
  bool operator==(const MetricPoint&) const = default;
};

// One metric over one minute.
struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;  // Unix seconds of the start of the minute
  std::vector<MetricPoint> Points;
  bool operator==(const MetricSeries&) const = default;
};

// The series of one host.
struct HostMetrics {
  uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;
  bool operator==(const HostMetrics&) const = default;
};

// One event for the API's event stream. "digest" is written as a string of
// decimal digits; category, action, alert, internal and resolved are left
// out when empty, zero or false.
struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
  bool operator==(const Event&) const = default;
};

// The state of one task in a check-in.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
  bool operator==(const AgentTaskStatus&) const = default;
};

// The check-in record of one agent process.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;  // written as [] when empty
  bool operator==(const AgentStatus&) const = default;
};

// One option's current setting. An absent value is written as null; an
// empty source and a false sensitive flag are left out.
struct ConfigElem {
  std::optional<std::string> Value;
  std::string Source;
  bool Sensitive = false;
  bool operator==(const ConfigElem&) const = default;
};

// The reported configuration, written as {"Elems":{name:elem,...}}.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
  bool operator==(const ConfigData&) const = default;
};

// Appenders. A value that is not a finite number leaves the writer in its
// error state (see base::JsonWriter); the caller checks it once at the end.
void WriteJson(base::JsonWriter& w, const MetricPoint& p);
void WriteJson(base::JsonWriter& w, const MetricSeries& s);
void WriteJson(base::JsonWriter& w, const HostMetrics& h);
void WriteJson(base::JsonWriter& w, const std::vector<HostMetrics>& list);
void WriteJson(base::JsonWriter& w, const Event& e);
void WriteJson(base::JsonWriter& w, const AgentTaskStatus& t);
void WriteJson(base::JsonWriter& w, const AgentStatus& s);
void WriteJson(base::JsonWriter& w, const ConfigElem& e);
void WriteJson(base::JsonWriter& w, const ConfigData& d);

// The compact JSON text of a record, or the writer's error.
template <class T>
Result<std::string> ToJson(const T& v) {
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w, v);
  if (auto e = w.status(); !e.ok()) return Err(*e);
  return out;
}

// Appends the JSON array of HostMetrics exactly as WriteJson writes it,
// along a faster path for the series body. Returns the error of a value
// that is not finite (the text appended is then not valid JSON).
Status AppendSeriesJson(std::string& out, const std::vector<HostMetrics>& list);

// Reads a JSON array of HostMetrics. Unknown keys are ignored and missing
// ones keep their zero values; a value of the wrong type or out of range
// (a negative or fractional "X", a "startts" above 2^32-1, ...) is an error.
Result<std::vector<HostMetrics>> DecodeSeriesJson(std::string_view json);

// Totals of a series list: how many series and points it holds.
struct SeriesCounts {
  uint64_t series = 0;
  uint64_t points = 0;
};
SeriesCounts CountSeries(const std::vector<HostMetrics>& list);

}  // namespace rdz::api
