// Helpers for the delivery tests: the series a scripted API took, packed
// units, an object bucket in memory, snapshot matrices of known content, a reader of archive
// objects and log line counts. Test-only; not part of the library. The
// scripted API itself and the step recorder are the test kit's
// (testkit/transport_testing.h, testkit/steps_testing.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/services.h"
#include "base/error.h"
#include "delivery/archive.h"
#include "delivery/workunit.h"
#include "net/http_message.h"
#include "telemetry/ts.h"
#include "telemetry/vector.h"
#include "testkit/log_testing.h"
#include "testkit/transport_testing.h"

namespace rdz::delivery::testing {

// The series the API took: those of the posts to ".../metrics/series"
// that `api` answered with 2xx, decoded (a body that does not decode fails
// the test).
std::vector<api::HostMetrics> Accepted(const testkit::ScriptedApi& api);

// A bucket in memory. While `failWith` is set every Put fails with it;
// `onPut` runs before each Put (for instance: move a fake clock).
class MemoryBucket final : public ObjectBucket {
 public:
  struct Object {
    std::string data, contentType, acl;
    bool operator==(const Object&) const = default;
  };
  Status Put(const std::string& key, std::string_view data, const std::string& contentType,
             const std::string& acl) override;

  std::map<std::string, Object> Objects() const;
  void FailWith(Status err);
  void OnPut(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  Status failWith_;
  std::function<void()> onPut_;
};

// A unit holding `list`, packed with `metrics` as the dispatcher packs it
// (a list that cannot be packed fails the test).
PendingUnit PackedUnit(const api::MetricsService& metrics, std::vector<api::HostMetrics> list);

// A BucketMaker that always hands out `bucket`.
BucketMaker MakerOf(std::shared_ptr<ObjectBucket> bucket);

// A snapshot of `series` series of `host`, named prefix + index, each with
// `points` one-second points from `minute` (a multiple of 60). The values
// are distinct positive numbers that start at `firstValue`.
telemetry::ObservationMatrix Matrix(uint64_t host, int series, telemetry::Ts minute, int points,
                                    const std::string& prefix = "m", double firstValue = 1);

// The archive record inside an archive object.
struct ArchiveRecord {
  std::string Endpoint;
  std::string Token;
  uint64_t OSHostID = 0;
  std::vector<api::HostMetrics> Metrics;
  std::vector<std::string> keys;  // the record's keys in their order
};
Result<ArchiveRecord> ReadArchiveObject(std::string_view gzipped);

// The number of captured lines with level tag `tag` (such as "WARN") whose
// message is `message`, or starts with `prefix`.
int Exactly(const testkit::LogCapture& logs, std::string_view tag, std::string_view message);
int Starting(const testkit::LogCapture& logs, std::string_view tag, std::string_view prefix);

// The points a discard line says it lost ("..., N points"); 0 when the line
// is not an archive discard line (a failed upload or a written-off unit).
uint64_t LostPoints(std::string_view line);

}  // namespace rdz::delivery::testing
