// Helpers for the delivery tests: a scripted API transport, an object
// bucket in memory, a recorder of task steps that tests can wait on,
// snapshot matrices of known content, a reader of archive objects and log
// line counts. Test-only; not part of the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "delivery/archive.h"
#include "net/http_message.h"
#include "telemetry/ts.h"
#include "telemetry/vector.h"
#include "testkit/log_testing.h"

namespace rdz::delivery::testing {

// An API transport that answers from a script. Each request takes the next
// answer (200 once the script is empty); the series bodies of the posts it
// answered with 2xx are kept, decoded.
class ScriptedApi final : public net::RoundTripper {
 public:
  using Answer = std::function<Result<net::Response>(const net::Request&)>;

  // An answer with this status and an empty body.
  static Answer Status(int code, std::string text);
  // No answer: the transport fails with this error.
  static Answer Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // Runs `before` (for instance: move a fake clock), then answers with `a`.
  static Answer After(std::function<void()> before, Answer a);

  void Then(Answer a);
  void Then(size_t times, const Answer& a);

  Result<net::Response> RoundTrip(const net::Request& req) override;

  std::vector<api::HostMetrics> Accepted() const;
  size_t Requests() const;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<api::HostMetrics> accepted_;
  size_t requests_ = 0;
};

// A bucket in memory. While `failWith` is set every Put fails with it;
// `onPut` runs before each Put (for instance: move a fake clock).
class MemoryBucket final : public ObjectBucket {
 public:
  struct Object {
    std::string data, contentType, acl;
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

// A BucketMaker that always hands out `bucket`.
BucketMaker MakerOf(std::shared_ptr<ObjectBucket> bucket);

// Records the steps a task reports through its observe hook.
template <class Step>
class Steps {
 public:
  void operator()(Step s) {
    std::lock_guard l(mu_);
    ++counts_[s];
    cv_.notify_all();
  }
  // Waits until step `s` was reported at least `n` times in all.
  void Await(Step s, size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return counts_[s] >= n; });
  }
  size_t Count(Step s) {
    std::lock_guard l(mu_);
    return counts_[s];
  }
  // Waits until `done` holds; it is called with a counting function under
  // the recorder's lock after every step.
  void AwaitUntil(const std::function<bool(const std::function<size_t(Step)>&)>& done) {
    std::unique_lock l(mu_);
    auto count = [this](Step s) { return counts_[s]; };
    cv_.wait(l, [&] { return done(count); });
  }
  std::function<void(Step)> Hook() {
    return [this](Step s) { (*this)(s); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Step, size_t> counts_;
};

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
