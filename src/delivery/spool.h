// The local spool: a directory where work units that the API cannot take
// now (and that no S3 archive is configured for) are kept on disk, one file
// per unit, until the API takes them again.
//
// The directory is created (mode 0700) when missing and must be a real
// directory (not a symbolic link) owned by the effective user. It is marked
// as a spool by a file ".rdz-spool" made when the spool first opens it; a
// directory without the mark that holds anything is refused, so that a
// mistyped path (say /etc) never has its files moved aside as foreign. Each unit is
// written atomically: a temporary file in the same directory, created
// exclusively without following links (mode 0600), written, flushed to disk,
// renamed to its final name, and the directory flushed too. File names sort
// oldest first: "<creation time, ns, 20 digits>-<sequence, 10 digits>.unit";
// the sequence goes on from the highest found in the directory, so names
// never repeat across restarts.
//
// A file holds a header and the unit's packed series body (the bytes the API
// takes), all integers little-endian:
//   0  8  magic "RDZSPOOL"
//   8  4  format version (2; version 1 files, without the snapshot second,
//         are read too)
//   12 4  CRC32 of every byte from offset 16 to the end
//   16 8  creation time, ns since the Unix epoch
//   24 8  series, 32 8 points
//   40 4  start second of the first series (0: none)
//   44 4  comment length C, 48 8 body length B
//   56 4  the unit's snapshot second (0: none)
//   60 C  the unit's comment, then B bytes of body
// and nothing more. A file that is not one of these (bad magic, version,
// lengths or checksum, unreadable, not a regular file, a foreign name) is
// moved aside into "bad/" with one WARN line and counted, never sent.
//
// Bounds: the files together stay within `maxBytes`; to make room for a new
// unit the oldest units are dropped first, each with a WARN line naming it
// (never the unit being added, nor a unit being sent; a unit larger than the
// whole bound is refused). A unit older than `maxAge` is dropped with a WARN
// line instead of being sent.
//
// Sending: Take hands out the oldest unit that is not already out, marked as
// coming from the spool (PendingUnit::SpoolName); its file stays until
// Delivered (after a 2xx) removes it. Release puts it back (refused again:
// it is taken again later), Remove gives it up. So the spool itself never
// loses or doubles a unit; a crash between a post and its removal sends that
// unit again after the restart (at least once).
//
// Copies of the backlog (Journal): the dispatcher keeps a copy of every unit
// it queues, so that units held in memory (waiting for their send second,
// retried during an outage, being posted) survive a crash. A copy is out
// from the start, so Take never hands it out beside its unit; it counts
// against maxBytes like any file. Its unit's fate decides the file: removed
// once the API took it (or it went to S3, or was refused for good), kept as
// an ordinary spooled unit where it would have been spooled. A restart finds
// the copies as ordinary files and sends them at the spool's pace.
//
// Threading: every member may be called from any thread; one lock guards
// the index and the directory's files (it is held while a file is written).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "delivery/workunit.h"

namespace rdz::delivery {

inline constexpr uint64_t kDefaultSpoolMaxBytes = 256ull << 20;
inline constexpr base::Duration kDefaultSpoolMaxAge = std::chrono::hours(24);

// The spool options; an empty dir turns the spool off.
struct SpoolSettings {
  std::string dir;                              // spool-dir
  uint64_t maxBytes = kDefaultSpoolMaxBytes;    // spool-max-bytes
  base::Duration maxAge = kDefaultSpoolMaxAge;  // spool-max-age
};

class Spool {
 public:
  // What the spool has done since it was opened.
  struct Totals {
    uint64_t written = 0;       // units put into the spool (Put, Keep)
    uint64_t journaled = 0;     // copies of units still held (Journal)
    uint64_t sent = 0;          // spooled units the API took (Delivered)
    uint64_t droppedBound = 0;  // dropped to stay within maxBytes
    uint64_t droppedAge = 0;    // dropped as older than maxAge
    uint64_t badFiles = 0;      // files moved aside into bad/
    uint64_t superseded = 0;    // copies removed at start: the state holds their series
  };

  // Opens the spool in `settings.dir` (creating it, checking it, removing
  // temporary files a crash left behind, moving bad files aside and
  // indexing the units). `packer` packs raw units given to Put; `clock`
  // (creation times and ages) defaults to the real clock. Errors: the
  // directory cannot be created, opened or marked, or is not acceptable.
  static Result<std::unique_ptr<Spool>> Open(SpoolSettings settings, PendingUnit::Packer packer,
                                             std::shared_ptr<base::Clock> clock = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Keeps a unit as the newest file (a raw unit is packed first; a copy
  // taken from the spool must not come back here). Returns the unit as
  // kept (packed, with its comment), or why it was not kept: packing or
  // writing failed, or it does not fit within maxBytes.
  Result<PendingUnit> Put(PendingUnit unit);

  // Keeps a copy of a unit that stays in the backlog: written as Put does
  // (packing it first), but held (out) until its owner decides: Remove once
  // the unit was delivered or ended elsewhere, Keep when it is to stay in
  // the spool. The unit is packed in place and names the file as its
  // JournalName; an error says why no copy was made (the unit goes on
  // without one). After a crash the copies are ordinary spooled units.
  Status Journal(PendingUnit& unit);
  // The held copy `name` becomes an ordinary spooled unit, sent by a later
  // Take. False when the spool no longer has that file.
  bool Keep(const std::string& name);

  // Called once the accumulator's state is loaded, with its last flush
  // (nothing when no state was loaded): copies of units from a snapshot
  // after it are removed, with a line, because that snapshot never reached
  // a checkpoint (the process ended in between) and the loaded state flushes
  // those series again. After AwaitConfirm, Take hands out nothing until
  // this is called.
  void ConfirmUpTo(std::optional<telemetry::Ts> lastFlush);
  void AwaitConfirm();

  // The oldest unit not out already and young enough, read and checked, now
  // out; nothing when there is none (or while a ConfirmUpTo is awaited). Files that fail their checks on the
  // way are moved aside, units too old dropped.
  std::optional<PendingUnit> Take();
  // The API took the unit of that file: its file is removed and counted.
  void Delivered(const std::string& name);
  // The unit of that file goes back: a later Take hands it out again.
  void Release(const std::string& name);
  // The unit of that file is given up (by its owner, with its own line).
  void Remove(const std::string& name);

  // The units and bytes the spool holds, those out included.
  size_t Units() const;
  uint64_t Bytes() const;
  Totals Counts() const;
  const std::string& Dir() const { return settings_.dir; }

 private:
  struct Entry {
    uint64_t size = 0;
    int64_t createdNs = 0;
    std::string comment;
    api::SeriesCounts counts;
    telemetry::Ts snapshot = 0;
  };

  Spool(SpoolSettings settings, PendingUnit::Packer packer, std::shared_ptr<base::Clock> clock, int dirFd);
  void scanLocked();
  void moveAsideLocked(const std::string& name, std::string_view why);
  void dropLocked(std::map<std::string, Entry>::iterator it, std::string_view why);
  void dropAgedLocked();
  // Forgets the unit and removes its file (a missing file is no error).
  void removeLocked(const std::string& name);
  bool tooOld(const Entry& e) const;
  // Packs the unit when raw and writes it as the newest file, making room
  // by dropping the oldest units not out; returns the file's name.
  Result<std::string> store(PendingUnit& unit);
  Status writeLocked(const std::string& name, const std::string& bytes);

  const SpoolSettings settings_;
  const PendingUnit::Packer packer_;
  const std::shared_ptr<base::Clock> clock_;
  const int dirFd_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> index_;  // by name: oldest first
  std::set<std::string> out_;           // names handed out by Take
  uint64_t bytes_ = 0;
  uint64_t nextSeq_ = 0;
  bool ready_ = true;  // no AwaitConfirm, or ConfirmUpTo since
  Totals totals_;
};

// The file format, for the spool and its tests.
namespace spoolfile {
inline constexpr std::string_view kMagic = "RDZSPOOL";
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kHeaderSize = 60;
inline constexpr size_t kHeaderSizeV1 = 56;
inline constexpr std::string_view kSuffix = ".unit";
inline constexpr std::string_view kBadDir = "bad";
inline constexpr std::string_view kMark = ".rdz-spool";

// The bytes of a file for a packed unit created at `createdNs`.
std::string Encode(const PendingUnit& unit, int64_t createdNs);
// What a file holds.
struct Decoded {
  int64_t createdNs = 0;
  api::SeriesCounts counts;
  std::optional<uint32_t> start;
  telemetry::Ts snapshot = 0;
  std::string comment;
  std::string body;
};
// The content of a file's bytes, or why they are not a spool file.
Result<Decoded> Decode(std::string_view bytes);
}  // namespace spoolfile

}  // namespace rdz::delivery
