#include "delivery/archive.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/digest.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/gzip.h"
#include "base/json_writer.h"
#include "log/log.h"
#include "s3/s3.h"

namespace rdz::delivery {

using api::HostMetrics;

namespace {

class S3ObjectBucket final : public ObjectBucket {
 public:
  explicit S3ObjectBucket(s3::Bucket bucket) : bucket_(std::move(bucket)) {}
  Status Put(const std::string& key, std::string_view data, const std::string& contentType,
             const std::string& acl) override {
    if (auto err = bucket_.Put(key, data, contentType, acl)) return Error(err->message());
    return OkStatus();
  }

 private:
  s3::Bucket bucket_;
};

}  // namespace

std::shared_ptr<ObjectBucket> NewS3Bucket(const std::string& bucket, const std::string& accessKey,
                                          const std::string& secretKey) {
  auto client = std::make_shared<s3::S3>(s3::Auth{accessKey, secretKey}, s3::USEast());
  return std::make_shared<S3ObjectBucket>(s3::Bucket(std::move(client), bucket));
}

Result<std::string> ArchiveRecordJson(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                      const std::vector<HostMetrics>& series) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("Endpoint").String(endpoint);
  w.Key("Token").String(token);
  w.Key("OSHostID").Uint(static_cast<uint32_t>(hostID));
  w.Key("Metrics");
  api::WriteJson(w, series);
  w.EndObject();
  if (auto e = w.status(); !e.ok()) return Err(*e);
  return out;
}

Result<std::string> S3Dumpster::Dump(std::string_view name, std::string_view endpoint, std::string_view token,
                                     uint64_t hostID, const std::vector<HostMetrics>& series) const {
  auto json = ArchiveRecordJson(endpoint, token, hostID, series);
  if (!json) return Err(json.error());
  auto packed = base::GzipCompress(*json, -1);
  if (!packed) return Err(packed.error());
  std::string key = Sprintf("dump-%s-%s.json.gz", name, base::Sha256Hex(*packed));
  if (auto err = bucket_->Put(key, *packed, std::string(kArchiveContentType), std::string(kArchiveACL)); !err.ok()) {
    return Err(*err);
  }
  return key;
}

std::optional<uint32_t> ArchiveStartSecond(const std::vector<HostMetrics>& series) {
  for (const auto& hm : series) {
    if (!hm.Metrics.empty()) return hm.Metrics.front().StartTs;
  }
  return std::nullopt;
}

std::string DescribeLoss(const std::vector<HostMetrics>& series, std::string_view comment) {
  std::string name(comment);
  if (name.empty()) {
    // The same per-host form as a packed unit's comment.
    std::vector<std::pair<uint64_t, std::string>> counts;
    for (const auto& hm : series) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == hm.Host; });
      if (it == counts.end()) {
        counts.emplace_back(hm.Host, std::to_string(hm.Metrics.size()));
      } else {
        it->second += "+" + std::to_string(hm.Metrics.size());
      }
    }
    for (const auto& [host, list] : counts) {
      name += Sprintf("%shost %d has %s MetricsSeries", name.empty() ? "" : "; ", host, list);
    }
    name = "(" + name + ")";
  }
  return DescribeLoss(name, api::CountSeries(series));
}

std::string DescribeLoss(std::string_view comment, api::SeriesCounts counts) {
  return Sprintf("unit %s: %d series, %d points", comment, counts.series, counts.points);
}

struct Archive::Impl {
  DumpSettings settings;
  BucketMaker makeBucket;
  std::shared_ptr<base::Clock> clock;

  // The units being uploaded (by Go tasks or by timedDumpToS3 callers), by
  // upload.
  struct InFlight {
    std::string caller;
    std::string loss;  // DescribeLoss of the unit
    bool writtenOff = false;
  };
  std::mutex mu;
  std::condition_variable idle;
  std::map<uint64_t, InFlight> inFlight;
  uint64_t nextTask = 1;
  mutable std::atomic<uint64_t> discards{0};
  std::atomic<uint64_t> archived{0};
  std::atomic<uint64_t> uploadFailures{0};

  Result<std::string> dumpToS3(const std::vector<HostMetrics>& series) const {
    if (settings.bucket.empty() || settings.key.empty() || settings.secret.empty()) {
      return Err("dumpster not configured");
    }
    auto start = ArchiveStartSecond(series);
    if (!start) return Err("empty metrics array");
    S3Dumpster dumpster(makeBucket(settings.bucket, settings.key, settings.secret));
    return dumpster.Dump(std::to_string(*start), settings.apiUri, settings.apiToken, settings.hostId, series);
  }

  // Registers an upload about to start; returns its number.
  uint64_t enter(const std::vector<HostMetrics>& series, std::string_view caller, std::string_view unitComment) {
    std::lock_guard lock(mu);
    const uint64_t task = nextTask++;
    inFlight[task] = InFlight{std::string(caller), DescribeLoss(series, unitComment)};
    return task;
  }
  void leave(uint64_t task) {
    std::lock_guard lock(mu);
    inFlight.erase(task);
    if (inFlight.empty()) idle.notify_all();
  }

  // `task` is the upload's number from enter; an upload whose unit was
  // written off meanwhile writes nothing.
  void timedDumpToS3(const std::vector<HostMetrics>& series, std::string_view caller, std::string_view unitComment,
                     uint64_t task) {
    auto start = clock->Monotonic();
    auto key = dumpToS3(series);
    std::string took = FormatDuration(clock->Monotonic() - start);
    {
      std::lock_guard lock(mu);
      auto it = inFlight.find(task);
      if (it != inFlight.end() && it->second.writtenOff) return;
    }
    if (!key) {
      discards.fetch_add(1, std::memory_order_relaxed);
      uploadFailures.fetch_add(1, std::memory_order_relaxed);
      log::Printf("%s: discarding oldest sample: upload error: %s [request time: %s] %s", caller, key.error().message(),
                  took, DescribeLoss(series, unitComment));
    } else {
      archived.fetch_add(1, std::memory_order_relaxed);
      log::Printf("%s: sample archived (%s) [request time: %s]", caller, *key, took);
    }
  }
};

Archive::Archive(DumpSettings settings, BucketMaker makeBucket, std::shared_ptr<base::Clock> clock)
    : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->makeBucket = makeBucket ? std::move(makeBucket) : BucketMaker(NewS3Bucket);
  impl_->clock = clock ? std::move(clock) : base::RealClock();
}

Archive::~Archive() { Wait(); }

Result<std::string> Archive::dumpToS3(const std::vector<HostMetrics>& series) const { return impl_->dumpToS3(series); }

void Archive::timedDumpToS3(const std::vector<HostMetrics>& series, std::string_view caller,
                            std::string_view unitComment) const {
  const uint64_t task = impl_->enter(series, caller, unitComment);
  impl_->timedDumpToS3(series, caller, unitComment, task);
  impl_->leave(task);
}

void Archive::Go(std::vector<HostMetrics> series, std::string caller, std::string unitComment) {
  const uint64_t task = impl_->enter(series, caller, unitComment);
  // The task holds the shared state, so it may outlive this object.
  std::thread([impl = impl_, task, series = std::move(series), caller = std::move(caller),
               unitComment = std::move(unitComment)] {
    pthread_setname_np(pthread_self(), "archive");
    impl->timedDumpToS3(series, caller, unitComment, task);
    impl->leave(task);
  }).detach();
}

void Archive::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->inFlight.empty(); });
}

bool Archive::WaitFor(base::Duration timeout) {
  // The time-out is taken on the archive's clock (a fake one in tests): its
  // timer marks this wait as over and wakes it.
  auto over = std::make_shared<std::atomic<bool>>(false);
  auto timer = impl_->clock->AfterFunc(timeout, [impl = impl_, over] {
    std::lock_guard lock(impl->mu);
    over->store(true);
    impl->idle.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->inFlight.empty() || over->load(); });
  const bool done = impl_->inFlight.empty();
  lock.unlock();
  timer->Stop();
  return done;
}

void Archive::Discard(const std::vector<HostMetrics>& series, std::string_view caller, std::string_view why,
                      std::string_view unitComment) const {
  impl_->discards.fetch_add(1, std::memory_order_relaxed);
  log::Printf("%s: discarding sample: %s %s", caller, why, DescribeLoss(series, unitComment));
}

void Archive::DiscardPacked(std::string_view caller, std::string_view why, std::string_view unitComment,
                            api::SeriesCounts counts) const {
  impl_->discards.fetch_add(1, std::memory_order_relaxed);
  log::Printf("%s: discarding sample: %s %s", caller, why, DescribeLoss(unitComment, counts));
}

size_t Archive::DiscardInFlight(std::string_view why) {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& [task, unit] : impl_->inFlight) {
    if (unit.writtenOff) continue;
    unit.writtenOff = true;
    ++n;
    impl_->discards.fetch_add(1, std::memory_order_relaxed);
    log::Printf("%s: discarding sample: %s %s", unit.caller, why, unit.loss);
  }
  return n;
}

void Archive::CountDiscard() const { impl_->discards.fetch_add(1, std::memory_order_relaxed); }

uint64_t Archive::Discards() const { return impl_->discards.load(std::memory_order_relaxed); }
uint64_t Archive::Archived() const { return impl_->archived.load(std::memory_order_relaxed); }
uint64_t Archive::UploadFailures() const { return impl_->uploadFailures.load(std::memory_order_relaxed); }

}  // namespace rdz::delivery
