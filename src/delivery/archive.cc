/*
 * Turns a unit of host metrics into a gzip-compressed JSON record, uploads it to a bucket, and
 * settles what becomes of the unit: archived, kept in the spool, or discarded with a log line. An
 * upload is registered with enter, run by Impl::timedDumpToS3 in the caller's thread or in a
 * detached one, and ended with leave; Wait and WaitFor sleep until the map between those two calls
 * is empty. Units bypass that path when a spool is set and a dump option is empty. The state sits
 * in a shared Impl, with a mutex for the upload map and atomics for the counters.
 */
#include "delivery/archive.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "api/client.h"
#include "base/digest.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/gzip.h"
#include "base/json_writer.h"
#include "base/panic.h"
#include "delivery/spool.h"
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
    // Only the message text of the S3 error is carried over into the Status.
    if (auto err = bucket_.Put(key, data, contentType, acl)) return Error(err->message());
    return OkStatus();
  }

 private:
  s3::Bucket bucket_;
};

// The record's members before "Metrics"'s value.
void beginRecord(base::JsonWriter& w, std::string_view endpoint, std::string_view token, uint64_t hostID) {
  w.BeginObject();
  // The order of these calls is the member order in the text. The object key contains a digest of
  // the compressed text, so reordering them would move the same content to another key.
  w.Key("Endpoint").String(endpoint);
  w.Key("Token").String(token);
  // The cast keeps the low 32 bits: 4294967297 (2^32 + 1) is written as 1.
  w.Key("OSHostID").Uint(static_cast<uint32_t>(hostID));
  // The object is left open after this key. The caller has to write exactly one value and then
  // call EndObject.
  w.Key("Metrics");
}

}  // namespace

std::shared_ptr<ObjectBucket> NewS3Bucket(const std::string& bucket, const std::string& accessKey,
                                          const std::string& secretKey, std::shared_ptr<net::Client> http) {
  auto client = std::make_shared<s3::S3>(s3::Auth{accessKey, secretKey}, s3::USEast(), std::move(http));
  return std::make_shared<S3ObjectBucket>(s3::Bucket(std::move(client), bucket));
}

BucketMaker S3Buckets(std::shared_ptr<net::Client> http) {
  // Fails while the maker is being built, rather than at the first upload that would need the
  // client.
  if (!http) throw Panic("S3Buckets: no HTTP client");
  return
      [http = std::move(http)](const std::string& bucket, const std::string& accessKey, const std::string& secretKey) {
        // The maker holds its own reference to the client and hands a further one to each bucket,
        // so the client lives as long as any of them.
        return NewS3Bucket(bucket, accessKey, secretKey, http);
      };
}

Result<std::string> ArchiveRecordJson(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                      const std::vector<HostMetrics>& series) {
  std::string out;
  base::JsonWriter w(out);
  beginRecord(w, endpoint, token, hostID);
  api::WriteJson(w, series);
  w.EndObject();
  // The writer's status is looked at once, after the last write; on an error the partial text in
  // `out` is dropped.
  if (auto e = w.status(); !e.ok()) return Err(*e);
  return out;
}

std::string ArchiveRecordJsonAround(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                    std::string_view seriesJson) {
  std::string out;
  // The 64 bytes are for the fixed text: names, quotes, punctuation and a ten-digit host id come
  // to 59 bytes when written without spaces. Escaped characters in the endpoint or token may need
  // more, and the string then grows by itself.
  out.reserve(seriesJson.size() + endpoint.size() + token.size() + 64);
  base::JsonWriter w(out);
  beginRecord(w, endpoint, token, hostID);
  // The text goes in as it is, so it must be one complete JSON value for the record to be valid.
  w.Raw(seriesJson);
  w.EndObject();
  return out;
}

Result<std::string> ArchiveRecordJson(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                      const PendingUnit& unit) {
  if (!unit.IsPacked()) return ArchiveRecordJson(endpoint, token, hostID, unit.Raw());
  // The series body is the gzip-compressed JSON text of the records.
  auto json = api::unGzipPayload(unit.GetPacked());
  if (!json) return Err("cannot unpack the unit: " + json.error().message());
  return ArchiveRecordJsonAround(endpoint, token, hostID, *json);
}

Result<std::string> S3Dumpster::Dump(std::string_view name, std::string_view endpoint, std::string_view token,
                                     uint64_t hostID, const std::vector<HostMetrics>& series) const {
  auto json = ArchiveRecordJson(endpoint, token, hostID, series);
  if (!json) return Err(json.error());
  return put(name, *json);
}

Result<std::string> S3Dumpster::Dump(std::string_view name, std::string_view endpoint, std::string_view token,
                                     uint64_t hostID, const PendingUnit& unit) const {
  auto json = ArchiveRecordJson(endpoint, token, hostID, unit);
  if (!json) return Err(json.error());
  return put(name, *json);
}

Result<std::string> S3Dumpster::put(std::string_view name, const std::string& json) const {
  auto packed = base::GzipCompress(json, -1);
  if (!packed) return Err(packed.error());
  // The digest is taken over the compressed bytes, not the JSON, so a different compression level
  // would change the key of the same record.
  std::string key = Sprintf("dump-%s-%s.json.gz", name, base::Sha256Hex(*packed));
  if (auto err = bucket_->Put(key, *packed, std::string(kArchiveContentType), std::string(kArchiveACL)); !err.ok()) {
    return Err(*err);
  }
  return key;
}

std::optional<uint32_t> ArchiveStartSecond(const std::vector<HostMetrics>& series) { return FirstSeriesStart(series); }

// An empty `comment` makes the name be built from the records. Hosts appear in the order first
// met, and a host met again has its count appended: entries for host 42 with 3 and then 2 series
// give "(host 42 has 3+2 MetricsSeries)". With no records at all the name is "()".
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
      // `name` is empty only for the first host, which is how the separator is left out there.
      name += Sprintf("%shost %d has %s MetricsSeries", name.empty() ? "" : "; ", host, list);
    }
    name = "(" + name + ")";
  }
  return DescribeLoss(name, api::CountSeries(series));
}

std::string DescribeLoss(std::string_view comment, api::SeriesCounts counts) {
  return Sprintf("unit %s: %d series, %d points", comment, counts.series, counts.points);
}

std::string DescribeLoss(const PendingUnit& unit, std::string_view comment) {
  // A packed unit carries its counts, so it can be described without decompressing it.
  return unit.IsPacked() ? DescribeLoss(comment, unit.Counts()) : DescribeLoss(unit.Raw(), comment);
}

struct Archive::Impl {
  DumpSettings settings;
  BucketMaker makeBucket;
  std::shared_ptr<base::Clock> clock;

  // The units being uploaded (by Go tasks or by timedDumpToS3 callers), by
  // upload.
  struct InFlight {
    // These strings are copies, so DiscardInFlight can write the unit's line without touching the
    // unit itself, which the uploading thread is using.
    std::string caller;
    std::string loss;     // DescribeLoss of the unit
    std::string journal;  // the unit's copy in the spool, if any
    // Set under `mu` by DiscardInFlight. The entry stays in the map until leave, so a written-off
    // upload still holds up Wait.
    bool writtenOff = false;
  };
  // Guards `inFlight`, its entries and `nextTask`. It is not held during an upload, so uploads run
  // side by side.
  std::mutex mu;
  // Signalled when `inFlight` becomes empty and when the timer of a WaitFor fires; both kinds of
  // waiter test their condition again on waking.
  std::condition_variable idle;
  std::map<uint64_t, InFlight> inFlight;
  uint64_t nextTask = 1;
  // Read without `mu`, which is why it has to be set before other threads use the archive.
  Spool* spool = nullptr;
  // This counter and the next are mutable because const methods count too. Relaxed order is enough
  // throughout, as no other data is published through the counters.
  mutable std::atomic<uint64_t> spooled{0};
  mutable std::atomic<uint64_t> discards{0};
  std::atomic<uint64_t> archived{0};
  std::atomic<uint64_t> uploadFailures{0};

  template <class Content>
  Result<std::string> dumpToS3(const Content& content, std::optional<uint32_t> start) const {
    // Tested before the start second, so an unconfigured archive gives this error even for a unit
    // without series. It also keeps an empty `makeBucket` from being called below.
    if (settings.bucket.empty() || settings.key.empty() || settings.secret.empty()) {
      return Err("dumpster not configured");
    }
    if (!start) return Err("empty metrics array");
    // Each upload makes its own bucket handle. The type of `content` picks the Dump overload, for
    // records or for a unit.
    S3Dumpster dumpster(makeBucket(settings.bucket, settings.key, settings.secret));
    return dumpster.Dump(std::to_string(*start), settings.apiUri, settings.apiToken, settings.hostId, content);
  }

  // Units go to the spool, not to S3.
  bool spooling() const {
    // With all three options set this is false even if there is a spool; the spool then serves
    // only for copies it already holds, through keepCopy and dropCopy.
    return spool != nullptr && (settings.bucket.empty() || settings.key.empty() || settings.secret.empty());
  }
  // Makes the spool keep the copy `journal` of a unit as an ordinary
  // spooled unit, with its "spooled sample" line; false when there is no
  // such copy (any more).
  bool keepCopy(const std::string& journal, std::string_view caller, std::string_view why,
                const std::string& loss) const {
    // The tests run in this order so that Keep is called only with a spool and a name. Nothing is
    // counted or logged unless Keep succeeds, which leaves the caller free to end the unit another
    // way.
    if (spool == nullptr || journal.empty() || !spool->Keep(journal)) return false;
    spooled.fetch_add(1, std::memory_order_relaxed);
    log::Printf("%s: spooled sample: %s %s", caller, why.empty() ? "not delivered" : why, loss);
    return true;
  }
  bool keepCopy(const PendingUnit& unit, std::string_view caller, std::string_view why) const {
    // The name is tested first, so the description is not built for a unit that has no copy.
    return !unit.JournalName().empty() &&
           keepCopy(unit.JournalName(), caller, why, DescribeLoss(unit, unit.GetComment()));
  }
  // The unit ended elsewhere than the spool: its copy there goes.
  void dropCopy(const PendingUnit& unit) const {
    if (spool != nullptr && !unit.JournalName().empty()) spool->Remove(unit.JournalName());
  }

  // Keeps `unit` in the spool, or discards it with the reason the spool
  // gives; one line either way.
  void spoolOrDiscard(PendingUnit unit, std::string_view caller, std::string_view why) const {
    // Requires a spool: call it only when spooling() is true, since Put is called below without a
    // null test.
    if (why.empty()) why = "not delivered";
    // A unit that already has a copy in the spool is settled by keeping that copy, without a
    // second Put.
    if (keepCopy(unit, caller, why)) return;
    // Taken now because the unit is moved into Put, and the discard line still needs the
    // description if Put fails.
    const std::string loss = DescribeLoss(unit, unit.GetComment());
    auto kept = spool->Put(std::move(unit));
    if (kept) {
      spooled.fetch_add(1, std::memory_order_relaxed);
      log::Printf("%s: spooled sample: %s %s", caller, why, DescribeLoss(*kept, kept->GetComment()));
      return;
    }
    discards.fetch_add(1, std::memory_order_relaxed);
    log::Printf("%s: discarding sample: %s, cannot spool: %s %s", caller, why, kept.error().message(), loss);
  }

  // Registers an upload about to start; returns its number.
  uint64_t enter(const PendingUnit& unit, std::string_view caller, std::string_view unitComment) {
    // Must be paired with leave, or Wait would block for ever on the entry.
    std::lock_guard lock(mu);
    const uint64_t task = nextTask++;
    inFlight[task] = InFlight{std::string(caller), DescribeLoss(unit, unitComment), unit.JournalName()};
    return task;
  }
  void leave(uint64_t task) {
    std::lock_guard lock(mu);
    inFlight.erase(task);
    // Waiters care only about the map being empty, so uploads that end while others run wake
    // nobody.
    if (inFlight.empty()) idle.notify_all();
  }

  // `task` is the upload's number from enter; an upload whose unit was
  // written off meanwhile writes nothing. A unit with a copy in the spool
  // that fails to upload stays there when it may (spoolable).
  void timedDumpToS3(const PendingUnit& unit, std::string_view caller, std::string_view unitComment, uint64_t task,
                     Spoolable spoolable) {
    // Runs the upload without holding `mu`, then settles the unit. The monotonic clock keeps the
    // request time independent of changes to the wall clock.
    auto start = clock->Monotonic();
    auto key = dumpToS3(unit, unit.StartSecond());
    std::string took = FormatDuration(clock->Monotonic() - start);
    {
      std::lock_guard lock(mu);
      auto it = inFlight.find(task);
      // DiscardInFlight has already settled this unit, so the counters and the spool's copy are
      // left alone too.
      if (it != inFlight.end() && it->second.writtenOff) return;
    }
    if (!key) {
      // Counts the failed upload itself, also when the unit is then kept in the spool.
      uploadFailures.fetch_add(1, std::memory_order_relaxed);
      // keepCopy acts as well as tests, so `spoolable` has to come first: a kNo unit must not
      // reach it.
      if (spoolable == Spoolable::kYes &&
          keepCopy(unit, caller, Sprintf("upload error: %s [request time: %s]", key.error().message(), took))) {
        return;
      }
      dropCopy(unit);
      discards.fetch_add(1, std::memory_order_relaxed);
      log::Printf("%s: discarding oldest sample: upload error: %s [request time: %s] %s", caller, key.error().message(),
                  took, DescribeLoss(unit, unitComment));
    } else {
      // The copy is removed only after the upload has succeeded, so it is there to fall back on
      // until then.
      dropCopy(unit);
      archived.fetch_add(1, std::memory_order_relaxed);
      log::Printf("%s: sample archived (%s) [request time: %s]", caller, *key, took);
    }
  }
};

Archive::Archive(DumpSettings settings, BucketMaker makeBucket, std::shared_ptr<base::Clock> clock)
    : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  // Reads the stored settings because the parameter was moved from just above. A missing maker is
  // accepted when an option is empty, as dumpToS3 then returns before using it.
  if (!makeBucket && !impl_->settings.bucket.empty() && !impl_->settings.key.empty() &&
      !impl_->settings.secret.empty()) {
    throw Panic("archive: the dump options are set but there is no bucket maker");
  }
  impl_->makeBucket = std::move(makeBucket);
  impl_->clock = clock ? std::move(clock) : base::RealClock();
}

// Has no time limit. A caller that must stop by a deadline uses WaitFor first, but an upload still
// running delays destruction even after DiscardInFlight.
Archive::~Archive() { Wait(); }

Result<std::string> Archive::dumpToS3(const std::vector<HostMetrics>& series) const {
  return impl_->dumpToS3(series, ArchiveStartSecond(series));
}

Result<std::string> Archive::dumpUnitToS3(const PendingUnit& unit) const {
  return impl_->dumpToS3(unit, unit.StartSecond());
}

void Archive::UseSpool(Spool* spool) { impl_->spool = spool; }

uint64_t Archive::Spooled() const { return impl_->spooled.load(std::memory_order_relaxed); }

void Archive::timedDumpToS3(const std::vector<HostMetrics>& series, std::string_view caller,
                            std::string_view unitComment) const {
  timedDumpToS3(NewPendingUnit(series), caller, unitComment, {});
}

void Archive::timedDumpToS3(const PendingUnit& unit, std::string_view caller, std::string_view why) const {
  timedDumpToS3(unit, caller, unit.GetComment(), why);
}

// Blocks the caller for the whole upload. `why` appears only in the spool branch; an upload's line
// gives the upload error instead.
void Archive::timedDumpToS3(const PendingUnit& unit, std::string_view caller, std::string_view unitComment,
                            std::string_view why) const {
  if (impl_->spooling()) {
    impl_->spoolOrDiscard(unit, caller, why);
    return;
  }
  // Registered like a task of Go, so Wait and DiscardInFlight called from other threads cover this
  // call as well.
  const uint64_t task = impl_->enter(unit, caller, unitComment);
  impl_->timedDumpToS3(unit, caller, unitComment, task, Spoolable::kYes);
  impl_->leave(task);
}

void Archive::Go(std::vector<HostMetrics> series, std::string caller, std::string unitComment) {
  go(NewPendingUnit(std::move(series)), std::move(caller), std::move(unitComment), {}, Spoolable::kYes);
}

void Archive::Go(PendingUnit unit, std::string caller, std::string why, Spoolable spoolable) {
  // Copied out before the unit is moved in the next statement.
  std::string comment = unit.GetComment();
  go(std::move(unit), std::move(caller), std::move(comment), why, spoolable);
}

// Starts no upload, even when S3 is configured. In that case a copy in the spool is kept if there
// is one; otherwise Discard counts and logs the loss.
void Archive::GiveUp(PendingUnit unit, std::string_view caller, std::string_view why) {
  if (impl_->spooling()) {
    impl_->spoolOrDiscard(std::move(unit), caller, why);
  } else if (!impl_->keepCopy(unit, caller, why)) {
    Discard(unit, caller, why);
  }
}

// `why` is used only before this returns and is not captured by the thread, so a view of the
// caller's string is enough.
void Archive::go(PendingUnit unit, std::string caller, std::string unitComment, std::string_view why,
                 Spoolable spoolable) {
  // A kNo unit goes on to the upload even without dump options; dumpToS3 then fails with "dumpster
  // not configured" and the unit ends as a discard.
  if (spoolable == Spoolable::kYes && impl_->spooling()) {
    impl_->spoolOrDiscard(std::move(unit), caller, why);
    return;
  }
  // Registered before the thread exists, so a Wait right after Go already sees the upload. It also
  // has to read the unit before the capture moves it.
  const uint64_t task = impl_->enter(unit, caller, unitComment);
  // The task holds the shared state, so it may outlive this object.
  std::thread([impl = impl_, task, unit = std::move(unit), caller = std::move(caller),
               unitComment = std::move(unitComment), spoolable] {
    // Linux limits thread names to 15 characters and a terminator.
    pthread_setname_np(pthread_self(), "archive");
    impl->timedDumpToS3(unit, caller, unitComment, task, spoolable);
    // Once the entry is gone, Wait can return and the Archive be destroyed while this thread is
    // still releasing `mu`; the captured `impl` keeps the mutex alive until then.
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
    // Taking `mu` stops the flag from being set between a waiter's test and its sleep, where the
    // wake-up would be lost.
    std::lock_guard lock(impl->mu);
    over->store(true);
    impl->idle.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->inFlight.empty() || over->load(); });
  // Read under the lock and from the map, not from `over`: if the last upload ends just as the
  // time runs out, the result is still true.
  const bool done = impl_->inFlight.empty();
  // Released before Stop so that a callback already running can take `mu` and finish. The callback
  // owns references to `impl` and `over`, so it may also run after this returns.
  lock.unlock();
  timer->Stop();
  return done;
}

void Archive::Discard(const std::vector<HostMetrics>& series, std::string_view caller, std::string_view why,
                      std::string_view unitComment) const {
  impl_->discards.fetch_add(1, std::memory_order_relaxed);
  log::Printf("%s: discarding sample: %s %s", caller, why, DescribeLoss(series, unitComment));
}

void Archive::Discard(const PendingUnit& unit, std::string_view caller, std::string_view why) const {
  // A discarded unit must not stay behind in the spool as a copy.
  impl_->dropCopy(unit);
  impl_->discards.fetch_add(1, std::memory_order_relaxed);
  log::Printf("%s: discarding sample: %s %s", caller, why, DescribeLoss(unit, unit.GetComment()));
}

void Archive::DiscardPacked(std::string_view caller, std::string_view why, std::string_view unitComment,
                            api::SeriesCounts counts) const {
  impl_->discards.fetch_add(1, std::memory_order_relaxed);
  log::Printf("%s: discarding sample: %s %s", caller, why, DescribeLoss(unitComment, counts));
}

size_t Archive::DiscardInFlight(std::string_view why) {
  // Held for the whole loop, so no upload can leave the map meanwhile. keepCopy can be called here
  // because it does not take `mu` itself.
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& [task, unit] : impl_->inFlight) {
    // Entries stay in the map after being written off, so a second call skips them and returns 0
    // if nothing new was started.
    if (unit.writtenOff) continue;
    unit.writtenOff = true;
    // A unit whose copy is kept is not lost, so it is missing from both `n` and the discard count.
    if (impl_->keepCopy(unit.journal, unit.caller, why, unit.loss)) continue;
    ++n;
    impl_->discards.fetch_add(1, std::memory_order_relaxed);
    log::Printf("%s: discarding sample: %s %s", unit.caller, why, unit.loss);
  }
  return n;
}

bool Archive::KeepCopy(const std::string& journal, std::string_view caller, std::string_view why,
                       std::string_view unitComment, api::SeriesCounts counts) const {
  return impl_->keepCopy(journal, caller, why, DescribeLoss(unitComment, counts));
}

// Writes no log line; the caller has written its own.
void Archive::CountDiscard() const { impl_->discards.fetch_add(1, std::memory_order_relaxed); }

// The counters are read one by one, so values taken while uploads run need not belong to the same
// moment.
uint64_t Archive::Discards() const { return impl_->discards.load(std::memory_order_relaxed); }
uint64_t Archive::Archived() const { return impl_->archived.load(std::memory_order_relaxed); }
uint64_t Archive::UploadFailures() const { return impl_->uploadFailures.load(std::memory_order_relaxed); }

}  // namespace rdz::delivery
