// The S3 fallback archive: series that leave the delivery pipeline without
// reaching the API (the oldest unit pushed out of a full backlog, a returned
// unit that finds the backlog full, a unit the API refused as too large,
// units sent while the API has been down too long, and what is left over at
// shutdown) are written as one gzip-compressed JSON object each into an S3
// bucket when the three dump options are set, and are otherwise discarded
// with a log line that names the unit and counts its series and points.
//
// Each object is self-contained: besides the series it records the API
// endpoint, the token and the host id with which they would have been sent.
// Its key is "dump-<start second>-<SHA-256 of the compressed bytes>.json.gz",
// so the same content always lands under the same key.
//
// Every unit that goes no further ends in exactly one line: "sample
// archived", "spooled sample" (below) or a discard line; the discards are counted (Discards), so that
// the exit sequence can tell whether it lost anything. At exit, units whose
// archive task has not finished in time are written off with a discard line
// of their own (DiscardInFlight).
//
// A work unit is archived as it stands: a packed unit's series body is
// decompressed and its JSON text wrapped into the record as it is (never
// parsed and written again), which gives the same object as archiving the
// unit's series records; a raw unit's records are written out.
//
// With a local spool (UseSpool) and the dump options not all set, a unit
// that would be discarded because the API cannot take it is written to the
// spool instead, with the line "<caller>: spooled sample: <why> unit
// (<comment>): N series, M points", synchronously in the caller; a unit the
// spool cannot keep is discarded as before, with its line. A unit that
// sending again cannot help (Spoolable::kNo) is never spooled.
//
// A unit with a copy in the spool (PendingUnit::JournalName) ends as its
// copy says: where it would be spooled (and where an S3 upload fails, or
// the exit runs out of time), the copy becomes an ordinary spooled unit
// with the "spooled sample" line; archived in S3 or discarded, the copy is
// removed.
//
// Threading: an Archive may be used from any number of threads at once; the
// tasks that Go starts each work on their own copy of the unit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "delivery/workunit.h"
#include "net/http.h"

namespace rdz::delivery {

class Spool;

// Whether a unit that goes no further may be kept in the spool.
enum class Spoolable { kYes, kNo };

// Where archive objects are put: one bucket of an object store.
class ObjectBucket {
 public:
  virtual ~ObjectBucket() = default;
  // Stores `data` under `key`. No error means the store kept the object.
  virtual Status Put(const std::string& key, std::string_view data, const std::string& contentType,
                     const std::string& acl) = 0;
};

// Makes the handle of a bucket from its name and the access key pair.
using BucketMaker = std::function<std::shared_ptr<ObjectBucket>(const std::string& bucket, const std::string& accessKey,
                                                                const std::string& secretKey)>;

// The bucket of that name in the S3 region "us-east-1" (its endpoint can be
// replaced through the environment, see s3/s3.h), uploading through `http`.
std::shared_ptr<ObjectBucket> NewS3Bucket(const std::string& bucket, const std::string& accessKey,
                                          const std::string& secretKey, std::shared_ptr<net::Client> http);
// A BucketMaker of NewS3Bucket's buckets, all uploading through `http`.
BucketMaker S3Buckets(std::shared_ptr<net::Client> http);

inline constexpr std::string_view kArchiveContentType = "application/x-gzip";
inline constexpr std::string_view kArchiveACL = "private";
// Why a unit still held when the exit runs out of time is discarded.
inline constexpr std::string_view kExitTimeLimitReached = "exit time limit reached";

// The JSON text of the archive record: {"Endpoint":..,"Token":..,
// "OSHostID":<low 32 bits of hostID>,"Metrics":[HostMetrics...]}, or the
// writer's error (a value that is not finite).
Result<std::string> ArchiveRecordJson(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                      const std::vector<api::HostMetrics>& series);

// The same record around `seriesJson`, the JSON array of HostMetrics as
// AppendSeriesJson writes it (a packed unit's series body, decompressed),
// copied in as it is.
std::string ArchiveRecordJsonAround(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                    std::string_view seriesJson);

// The archive record of a unit: ArchiveRecordJson of a raw unit's records,
// or ArchiveRecordJsonAround of a packed unit's decompressed series body.
// The error is the writer's or the decompressor's.
Result<std::string> ArchiveRecordJson(std::string_view endpoint, std::string_view token, uint64_t hostID,
                                      const PendingUnit& unit);

class S3Dumpster {
 public:
  explicit S3Dumpster(std::shared_ptr<ObjectBucket> bucket) : bucket_(std::move(bucket)) {}

  // Builds the archive record, compresses it at the default gzip level and
  // puts it under "dump-<name>-<sha256 hex>.json.gz" with the content type
  // "application/x-gzip" and the access control "private". Returns the key,
  // or the first error (encoding, compression or upload).
  Result<std::string> Dump(std::string_view name, std::string_view endpoint, std::string_view token, uint64_t hostID,
                           const std::vector<api::HostMetrics>& series) const;
  // The same for a unit's record (see ArchiveRecordJson of a unit).
  Result<std::string> Dump(std::string_view name, std::string_view endpoint, std::string_view token, uint64_t hostID,
                           const PendingUnit& unit) const;

 private:
  Result<std::string> put(std::string_view name, const std::string& json) const;

  std::shared_ptr<ObjectBucket> bucket_;
};

// The options the archive reads.
struct DumpSettings {
  std::string bucket;    // dump-bucket
  std::string key;       // dump-key
  std::string secret;    // dump-secret
  std::string apiUri;    // api-uri
  std::string apiToken;  // api-token
  uint64_t hostId = 0;   // host-id
};

// The start second of an archive: the StartTs of the first series of the
// first HostMetrics that has one; nothing when no HostMetrics has a series.
std::optional<uint32_t> ArchiveStartSecond(const std::vector<api::HostMetrics>& series);

// How a discard line names what it lost: the unit's comment (or, for series
// that never formed a packed unit, their series count per host in the same
// form) and the totals, as in
//   unit (host 42 has 3 MetricsSeries; 1 minutes packed to 512 bytes): 3 series, 180 points
std::string DescribeLoss(const std::vector<api::HostMetrics>& series, std::string_view comment);
// The same for a unit known by its comment and counts.
std::string DescribeLoss(std::string_view comment, api::SeriesCounts counts);
// The same for a unit with `comment`: a raw unit as its records, a packed
// one (whose comment Pack set) by its counts.
std::string DescribeLoss(const PendingUnit& unit, std::string_view comment);

class Archive {
 public:
  // `makeBucket` makes the bucket of each upload (for S3: S3Buckets); it
  // may be null only when the dump options are not all set, and raises a
  // Panic otherwise. `clock` (for the request times in the log lines)
  // defaults to the real clock.
  explicit Archive(DumpSettings settings, BucketMaker makeBucket = nullptr,
                   std::shared_ptr<base::Clock> clock = nullptr);
  // Waits for the tasks started by Go.
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Errors "dumpster not configured" (any of the three dump options empty)
  // and "empty metrics array" (no series at all); otherwise makes a
  // dumpster with the dump options and returns its Dump with the start
  // second in decimal as the name.
  Result<std::string> dumpToS3(const std::vector<api::HostMetrics>& series) const;
  // The same for a unit, raw or packed, with its start second.
  Result<std::string> dumpUnitToS3(const PendingUnit& unit) const;

  // Keeps units in `spool` (not owned; null: none) while the dump options
  // are not all set. Set before the archive is used.
  void UseSpool(Spool* spool);
  // The units kept in the spool so far.
  uint64_t Spooled() const;

  // dumpToS3, timed, with the outcome logged at INFO:
  //   "<caller>: sample archived (<key>) [request time: 812ms]", or
  //   "<caller>: discarding oldest sample: upload error: <error> [request
  //   time: 812ms] " followed by DescribeLoss(series, unitComment).
  void timedDumpToS3(const std::vector<api::HostMetrics>& series, std::string_view caller,
                     std::string_view unitComment = {}) const;
  // The same for a unit, named in the lines by its comment; `why` it goes
  // no further is what the spooled line says (see the header comment).
  void timedDumpToS3(const PendingUnit& unit, std::string_view caller, std::string_view why = {}) const;

  // Runs timedDumpToS3 in a task of its own, which owns the series.
  void Go(std::vector<api::HostMetrics> series, std::string caller, std::string unitComment = {});
  // The same for a unit, which the task owns; a unit for the spool is
  // written there by the caller, with no task.
  void Go(PendingUnit unit, std::string caller, std::string why = {}, Spoolable spoolable = Spoolable::kYes);

  // A unit that goes no further for another reason than the API (the exit
  // ran out of time): into the spool when it is in use, else Discard.
  void GiveUp(PendingUnit unit, std::string_view caller, std::string_view why);

  // Waits until every upload (Go tasks and timedDumpToS3 calls) has ended.
  void Wait();
  // Waits as Wait does, but at most `timeout` on the clock; true when no
  // upload is left.
  bool WaitFor(base::Duration timeout);

  // Writes the discard line of a unit that goes no further for another
  // reason than a failed upload, and counts it:
  //   "<caller>: discarding sample: <why> " followed by DescribeLoss.
  void Discard(const std::vector<api::HostMetrics>& series, std::string_view caller, std::string_view why,
               std::string_view unitComment = {}) const;
  // The same for a unit, named by its comment.
  void Discard(const PendingUnit& unit, std::string_view caller, std::string_view why) const;
  // The same for a unit known by its comment and counts (a packed unit not
  // worth unpacking): the line ends in "unit <comment>: N series, M points"
  // as DescribeLoss's does.
  void DiscardPacked(std::string_view caller, std::string_view why, std::string_view unitComment,
                     api::SeriesCounts counts) const;
  // Writes a discard line (as Discard, with `why`) for every unit whose
  // upload (a Go task or a timedDumpToS3 call) has not ended, and counts
  // them; those uploads write no line of their own any more. A unit with a
  // copy in the spool stays there instead, with a "spooled sample" line.
  // Returns how many were discarded.
  size_t DiscardInFlight(std::string_view why);
  // Keeps the spool's copy `journal` of a unit known by its comment and
  // counts, with its "spooled sample" line; false when there is no such
  // copy.
  bool KeepCopy(const std::string& journal, std::string_view caller, std::string_view why, std::string_view unitComment,
                api::SeriesCounts counts) const;
  // Counts a unit that its owner dropped with a line of its own.
  void CountDiscard() const;
  // The units discarded so far, by any of the ways above or by a failed
  // upload.
  uint64_t Discards() const;
  // The units archived so far, and the uploads that failed (each also a
  // discard).
  uint64_t Archived() const;
  uint64_t UploadFailures() const;

 private:
  void timedDumpToS3(const PendingUnit& unit, std::string_view caller, std::string_view unitComment,
                     std::string_view why) const;
  void go(PendingUnit unit, std::string caller, std::string unitComment, std::string_view why, Spoolable spoolable);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rdz::delivery
