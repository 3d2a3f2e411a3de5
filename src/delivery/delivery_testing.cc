/*
 * Gives the delivery tests known input and ways to read back what came out. Matrix and PackedUnit
 * build the input; Accepted and ReadArchiveObject decode what reached the scripted API or a
 * bucket, so tests compare series instead of compressed bytes. MemoryBucket, handed out through
 * MakerOf, stands in for the object store and can be told to fail. The last three functions read
 * captured log lines.
 */
#include "delivery/delivery_testing.h"

#include <gtest/gtest.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/gzip.h"

namespace rdz::delivery::testing {

std::vector<api::HostMetrics> Accepted(const testkit::ScriptedApi& api) {
  std::vector<api::HostMetrics> out;
  for (const auto& s : api.Requests()) {
    // The integer division keeps the whole 2xx range: 202 / 100 is 2, while 302 / 100 is 3.
    if (s.statusCode / 100 != 2 || !s.req.url.ends_with("/metrics/series")) continue;
    auto json = api::unGzipPayload(s.body);
    if (!json) {
      ADD_FAILURE() << "scripted API: " << json.error().message();
      continue;
    }
    auto list = api::DecodeSeriesJson(*json);
    if (!list) {
      ADD_FAILURE() << "scripted API: " << list.error().message();
      continue;
    }
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

Status MemoryBucket::Put(const std::string& key, std::string_view data, const std::string& contentType,
                         const std::string& acl) {
  // The hook is copied under the lock but runs outside it, so it may call FailWith, OnPut or
  // Objects without deadlocking on mu_. An error it sets through FailWith already applies to this
  // Put.
  std::function<void()> onPut;
  {
    std::lock_guard l(mu_);
    onPut = onPut_;
  }
  if (onPut) onPut();
  std::lock_guard l(mu_);
  if (!failWith_.ok()) return failWith_;
  // Reached only without a set error, so a failed Put stores nothing; a second Put to the same key
  // replaces the object.
  objects_[key] = Object{std::string(data), contentType, acl};
  return OkStatus();
}

std::map<std::string, MemoryBucket::Object> MemoryBucket::Objects() const {
  std::lock_guard l(mu_);
  return objects_;
}

void MemoryBucket::FailWith(rdz::Status err) {
  std::lock_guard l(mu_);
  failWith_ = std::move(err);
}

void MemoryBucket::OnPut(std::function<void()> f) {
  std::lock_guard l(mu_);
  onPut_ = std::move(f);
}

PendingUnit PackedUnit(const api::MetricsService& metrics, std::vector<api::HostMetrics> list) {
  auto unit = NewPendingUnit(std::move(list));
  if (auto err = unit.Pack([&](const auto& l) { return metrics.GetSeriesCompressed(l); }); !err.ok()) {
    // The failure is not fatal: the test is marked failed but runs on with the returned unit.
    ADD_FAILURE() << "cannot pack: " << err->message();
  }
  return unit;
}

BucketMaker MakerOf(std::shared_ptr<ObjectBucket> bucket) {
  // The lambda holds its own shared_ptr, so the bucket lives at least as long as the maker.
  return [bucket](const std::string&, const std::string&, const std::string&) { return bucket; };
}

telemetry::ObservationMatrix Matrix(uint64_t host, int series, telemetry::Ts minute, int points,
                                    const std::string& prefix, double firstValue) {
  telemetry::ObservationMatrix m;
  double v = firstValue;
  for (int i = 0; i < series; ++i) {
    std::vector<telemetry::DataPoint> p;
    // The value runs on across series while the time restarts: with 2 series of 3 points from 1,
    // the first holds 1, 2, 3 and the second 4, 5, 6, both at minute + 0, 1, 2.
    for (int s = 0; s < points; ++s) p.push_back({v++, minute + static_cast<telemetry::Ts>(s)});
    m.Set(telemetry::ObservationKey(host, prefix + std::to_string(i)), 'g', std::move(p));
  }
  return m;
}

Result<ArchiveRecord> ReadArchiveObject(std::string_view gzipped) {
  auto text = base::GzipDecompress(gzipped, size_t{1} << 30);
  if (!text) return Err(text.error());
  // ordered_json keeps the keys as written, which r.keys depends on; the last argument turns a
  // syntax error into a discarded value instead of an exception.
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("archive object is not a JSON object");
  ArchiveRecord r;
  for (const auto& [k, v] : j.items()) r.keys.push_back(k);
  try {
    // A missing key or a value of the wrong type throws here and comes back as an error through
    // the catch below.
    r.Endpoint = j.at("Endpoint").get<std::string>();
    r.Token = j.at("Token").get<std::string>();
    r.OSHostID = j.at("OSHostID").get<uint64_t>();
    auto list = api::DecodeSeriesJson(j.at("Metrics").dump());
    if (!list) return Err(list.error());
    r.Metrics = std::move(*list);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  return r;
}

int Exactly(const testkit::LogCapture& logs, std::string_view tag, std::string_view message) {
  const std::string want = std::string(tag) + " " + std::string(message);
  int n = 0;
  for (const auto& m : logs.Messages()) n += m == want;
  return n;
}

int Starting(const testkit::LogCapture& logs, std::string_view tag, std::string_view prefix) {
  const std::string want = std::string(tag) + " " + std::string(prefix);
  int n = 0;
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a prefix test.
  for (const auto& m : logs.Messages()) n += m.rfind(want, 0) == 0;
  return n;
}

uint64_t LostPoints(std::string_view line) {
  if (line.find("discarding oldest sample: upload error:") == std::string_view::npos &&
      line.find(": discarding sample: ") == std::string_view::npos) {
    return 0;
  }
  auto end = line.rfind(" points");
  if (end == std::string_view::npos) return 0;
  // Finds the space before the number, so a line ending in ", 42 points" leaves just "42" to
  // parse; text that is no number leaves n at 0.
  auto start = line.rfind(' ', end - 1);
  uint64_t n = 0;
  std::from_chars(line.data() + start + 1, line.data() + end, n);
  return n;
}

}  // namespace rdz::delivery::testing
