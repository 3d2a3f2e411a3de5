// Work units: one payload's worth of series on its way to the API.
//
// A unit starts raw (a list of HostMetrics), may grow while raw, and is
// packed once (compressed into the series body) when it is closed for more
// series or about to be sent; once packed it never changes. A packed unit
// can be unpacked again without changing it, and keeps the counts and the
// start second of what it holds, so the archive can wrap its series body
// without unpacking it. Every unit carries a comment for log lines, set by
// Pack. A unit read back from the local spool (spool.h) is packed and names
// its spool file; a unit of the backlog may keep a copy there (its journal
// file).
//
// Threading: a unit is owned by one task at a time (the dispatcher while it
// is in the backlog, the sender after hand-over); it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace rdz::delivery {

// The StartTs of the first series of the first HostMetrics in `list` that
// has one; nothing when no HostMetrics has a series.
std::optional<uint32_t> FirstSeriesStart(const std::vector<api::HostMetrics>& list);

class PendingUnit {
 public:
  // Turns a list of HostMetrics into the series body.
  using Packer = std::function<Result<std::string>(const std::vector<api::HostMetrics>&)>;
  // Turns a series body back into its list.
  using Unpacker = std::function<Result<std::vector<api::HostMetrics>>(std::string_view)>;

  PendingUnit() = default;
  explicit PendingUnit(std::vector<api::HostMetrics> raw) : raw_(std::move(raw)) {}

  bool IsPacked() const { return packed_.has_value(); }
  // Empty until the first Pack.
  const std::string& GetComment() const { return comment_; }
  // The packed bytes; raises Panic("GetPacked for raw unit") on a raw unit.
  const std::string& GetPacked() const;
  // The content of a raw unit (empty once packed).
  const std::vector<api::HostMetrics>& Raw() const { return raw_; }
  // The series and points the unit holds (also once packed).
  api::SeriesCounts Counts() const { return packed_ ? packedCounts_ : api::CountSeries(raw_); }
  // The StartTs of the first series of the first HostMetrics that has one
  // (also once packed); nothing when the unit holds no series.
  std::optional<uint32_t> StartSecond() const { return packed_ ? packedStart_ : FirstSeriesStart(raw_); }

  // Packs a raw unit with `packer` and sets the comment, which describes the
  // series per host and, on success, the minutes and the packed size; on
  // failure it ends in " PACK ERROR: <error>" and the unit stays raw. On a
  // packed unit does nothing and returns no error.
  Status Pack(const Packer& packer);

  // The unit's series: the raw list, or the packed bytes unpacked with
  // `unpacker` (the unit stays packed). Raises Panic when a packed unit has
  // no unpacker or unpacking fails: only bytes made by Pack are unpacked.
  std::vector<api::HostMetrics> GetRaw(const Unpacker& unpacker = nullptr) const;

  // Adds the HostMetrics of `list` to the end of a raw unit; raises
  // Panic("cannot add to a packed unit") on a packed one.
  void Append(std::vector<api::HostMetrics> list);

  // A packed unit read back from the spool file `spoolName`, with the
  // comment, counts and start second it was spooled with.
  static PendingUnit FromSpool(std::string spoolName, std::string packed, std::string comment, api::SeriesCounts counts,
                               std::optional<uint32_t> start);
  // The spool file the unit was read from; empty for a unit that did not
  // come from the spool.
  const std::string& SpoolName() const { return spoolName_; }

  // The spool file that keeps a copy of a unit still in the backlog or with
  // the sender (Spool::Journal), so that a crash does not lose it; empty
  // when there is none. The unit follows the backlog's rules; where it ends
  // decides what becomes of the file (see archive.h).
  const std::string& JournalName() const { return journalName_; }
  void SetJournalName(std::string name) { journalName_ = std::move(name); }

 private:
  std::vector<api::HostMetrics> raw_;
  std::optional<std::string> packed_;
  api::SeriesCounts packedCounts_;
  std::optional<uint32_t> packedStart_;
  std::string comment_;
  std::string spoolName_;
  std::string journalName_;
};

// A new raw unit holding `list`.
inline PendingUnit NewPendingUnit(std::vector<api::HostMetrics> list) { return PendingUnit(std::move(list)); }

}  // namespace rdz::delivery
