#include "delivery/archive.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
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
    return std::nullopt;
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
  if (auto e = w.status()) return Err(*e);
  return out;
}

Result<std::string> S3Dumpster::Dump(std::string_view name, std::string_view endpoint, std::string_view token,
                                     uint64_t hostID, const std::vector<HostMetrics>& series) const {
  auto json = ArchiveRecordJson(endpoint, token, hostID, series);
  if (!json) return Err(json.error());
  auto packed = base::GzipCompress(*json, -1);
  if (!packed) return Err(packed.error());
  std::string key = Sprintf("dump-%s-%s.json.gz", name, base::Sha256Hex(*packed));
  if (auto err = bucket_->Put(key, *packed, std::string(kArchiveContentType), std::string(kArchiveACL))) {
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
  auto totals = api::CountSeries(series);
  return Sprintf("unit %s: %d series, %d points", name, totals.series, totals.points);
}

struct Archive::Impl {
  DumpSettings settings;
  BucketMaker makeBucket;
  std::shared_ptr<base::Clock> clock;

  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;

  Result<std::string> dumpToS3(const std::vector<HostMetrics>& series) const {
    if (settings.bucket.empty() || settings.key.empty() || settings.secret.empty()) {
      return Err("dumpster not configured");
    }
    auto start = ArchiveStartSecond(series);
    if (!start) return Err("empty metrics array");
    S3Dumpster dumpster(makeBucket(settings.bucket, settings.key, settings.secret));
    return dumpster.Dump(std::to_string(*start), settings.apiUri, settings.apiToken, settings.hostId, series);
  }

  void timedDumpToS3(const std::vector<HostMetrics>& series, std::string_view caller,
                     std::string_view unitComment) const {
    auto start = clock->Monotonic();
    auto key = dumpToS3(series);
    std::string took = FormatDuration(clock->Monotonic() - start);
    if (!key) {
      log::Printf("%s: discarding oldest sample: upload error: %s [request time: %s] %s", caller,
                  key.error().message(), took, DescribeLoss(series, unitComment));
    } else {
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

Result<std::string> Archive::dumpToS3(const std::vector<HostMetrics>& series) const {
  return impl_->dumpToS3(series);
}

void Archive::timedDumpToS3(const std::vector<HostMetrics>& series, std::string_view caller,
                            std::string_view unitComment) const {
  impl_->timedDumpToS3(series, caller, unitComment);
}

void Archive::Go(std::vector<HostMetrics> series, std::string caller, std::string unitComment) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->running;
  }
  // The task holds the shared state, so it may outlive this object.
  std::thread([impl = impl_, series = std::move(series), caller = std::move(caller),
               unitComment = std::move(unitComment)] {
    pthread_setname_np(pthread_self(), "archive");
    impl->timedDumpToS3(series, caller, unitComment);
    std::lock_guard lock(impl->mu);
    if (--impl->running == 0) impl->idle.notify_all();
  }).detach();
}

void Archive::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace rdz::delivery
