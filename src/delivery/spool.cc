/*
 * Keeps packed units on disk, one checksummed file each, and hands them back oldest first. Open
 * checks and marks the directory, then scans it into index_, the in-memory picture that the other
 * calls work from. Put and Journal go through store, which encodes a unit, makes room and writes
 * it. Take reads a file back, decodes it and enters its name in out_, which shields it from being
 * dropped until Delivered, Release, Remove or Keep settles it. Methods ending in Locked expect mu_
 * to be held already. The index_, out_ and bytes_ members must change together.
 */
#include "delivery/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/duration.h"
#include "base/format.h"
#include "delivery/archive.h"
#include "log/log.h"

namespace rdz::delivery {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Appends the lowest `bytes` bytes of v, least significant first: 258 in 4 bytes becomes 02 01 00
// 00. Higher bits are dropped without notice.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check of its own, so the caller must know that at + bytes lies within `in`. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits.
uint64_t getLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

uint32_t crc32(std::string_view data) { return static_cast<uint32_t>(libdeflate_crc32(0, data.data(), data.size())); }

// "<20 digits>-<10 digits>.unit"
bool isUnitName(std::string_view name) {
  // 31 is 20 digits, the dash and 10 digits, so with the suffix a name has exactly 36 characters.
  if (name.size() != 31 + spoolfile::kSuffix.size() || !name.ends_with(spoolfile::kSuffix)) return false;
  for (size_t i = 0; i < 31; ++i) {
    const char c = name[i];
    if (i == 20 ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// Call this only on a name that passed isUnitName: ten digits are then certain, so stoull neither
// throws nor overflows.
uint64_t seqOf(std::string_view unitName) { return std::stoull(std::string(unitName.substr(21, 10))); }

// Shared by writeLocked, which puts it before the final name, and scanLocked, which recognises
// unfinished files by it.
constexpr std::string_view kTempPrefix = ".tmp-";

int64_t nanosOf(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The whole content of the regular file `name` in `dirFd`, never following
// a link nor waiting on a pipe; a file larger than `maxBytes` is refused
// unread (no unit the spool writes is).
Result<std::string> readRegular(int dirFd, const std::string& name, uint64_t maxBytes) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK lets a pipe without a writer
  // open at once, so that the type check below can refuse it.
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err("cannot open: " + errnoText(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Err("not a regular file");
  }
  // Checked before the buffer is sized, so a huge sparse file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return Err(Sprintf("its %d bytes exceed spool-max-bytes (%d)", st.st_size, maxBytes));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      close(fd);
      return Err("cannot read: " + errnoText(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // If the file shrank after fstat, the string is cut to what was really read rather than padded
  // with zero bytes.
  out.resize(got);
  return out;
}

// The names in a directory, without "." and "..".
std::vector<std::string> namesIn(int dirFd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so the listing works on a duplicate and
  // dirFd stays open for the caller.
  const int fd = dup(dirFd);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return names;
  }
  // A duplicate shares its read position with dirFd. Without the rewind, a second listing would
  // start where the first one ended and find nothing.
  rewinddir(d);
  while (const dirent* e = readdir(d)) {
    // Copied, as readdir may reuse the entry. Collecting the names first also lets scanLocked
    // remove and rename files without disturbing a running listing.
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// A directory the spool marked is used as it is; an empty one is marked
// now; one holding anything else is refused.
Status markOrCheck(int dirFd, const std::string& dir) {
  const std::string mark(spoolfile::kMark);
  struct stat st {};
  if (fstatat(dirFd, mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) return OkStatus();
    return Error(Sprintf("spool: %s/%s is not a regular file", dir, mark));
  }
  if (!namesIn(dirFd).empty()) {
    return Error(Sprintf(
        "spool: %s is not empty and not a spool directory (no %s): give the spool a directory of its own", dir, mark));
  }
  // O_EXCL makes this fail if something took the mark's name since the check above.
  const int fd = openat(dirFd, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(Sprintf("spool: cannot mark %s: %s", dir, errnoText(errno)));
  const std::string text = "ru-dedezorude spool\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  // Flushing the file does not cover its name; the directory needs its own flush for the mark to
  // survive a crash.
  if (!ok || fsync(dirFd) != 0) return Error(Sprintf("spool: cannot mark %s: %s", dir, errnoText(ok ? errno : err)));
  return OkStatus();
}

}  // namespace

namespace spoolfile {

// The unit must be packed already; store sees to that. A comment of 10 bytes and a body of 100
// give a file of 60 + 10 + 100 = 170 bytes.
std::string Encode(const PendingUnit& unit, int64_t createdNs) {
  const std::string& body = unit.GetPacked();
  const std::string& comment = unit.GetComment();
  const api::SeriesCounts counts = unit.Counts();
  std::string out;
  out.reserve(kHeaderSize + comment.size() + body.size());
  out.append(kMagic);
  putLE(out, kVersion, 4);
  putLE(out, 0, 4);  // the checksum, below
  putLE(out, static_cast<uint64_t>(createdNs), 8);
  putLE(out, counts.series, 8);
  putLE(out, counts.points, 8);
  putLE(out, unit.StartSecond().value_or(0), 4);
  putLE(out, comment.size(), 4);
  putLE(out, body.size(), 8);
  putLE(out, unit.SnapshotSecond(), 4);
  out.append(comment);
  out.append(body);
  // The sum starts at offset 16, just past its own field, so filling in bytes 12 to 15 afterwards
  // does not change it. Magic and version lie outside it too, and Decode compares those directly.
  const uint32_t crc = crc32(std::string_view(out).substr(16));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return out;
}

Result<Decoded> Decode(std::string_view bytes) {
  // The shorter version 1 header is the minimum here, since the version is not known yet; the
  // fixed fields read below all end by byte 56.
  if (bytes.size() < kHeaderSizeV1 || bytes.substr(0, kMagic.size()) != kMagic) return Err("not a spool file");
  const uint64_t version = getLE(bytes, 8, 4);
  if (version != kVersion && version != 1) return Err(Sprintf("unknown format version %d", version));
  // Version 1 had no snapshot second.
  const size_t header = version == 1 ? kHeaderSizeV1 : kHeaderSize;
  // A version 2 file of 56 to 59 bytes passes the first check but would end inside its snapshot
  // field.
  if (bytes.size() < header) return Err("not a spool file");
  const uint64_t commentLen = getLE(bytes, 44, 4);
  const uint64_t bodyLen = getLE(bytes, 48, 8);
  // Bounding bodyLen first keeps the sum from wrapping: a length near 2^64 could otherwise add up
  // to the real file size. commentLen has only 32 bits and cannot cause that.
  if (bodyLen > bytes.size() || header + commentLen + bodyLen != bytes.size()) {
    return Err(Sprintf("lengths do not match the file's %d bytes", bytes.size()));
  }
  if (crc32(bytes.substr(16)) != getLE(bytes, 12, 4)) return Err("checksum mismatch");
  Decoded d;
  d.createdNs = static_cast<int64_t>(getLE(bytes, 16, 8));
  d.counts.series = getLE(bytes, 24, 8);
  d.counts.points = getLE(bytes, 32, 8);
  // Zero stands for no start second, as Encode writes it, so it becomes an empty optional.
  if (const uint64_t start = getLE(bytes, 40, 4); start != 0) d.start = static_cast<uint32_t>(start);
  if (version != 1) d.snapshot = static_cast<telemetry::Ts>(getLE(bytes, 56, 4));
  d.comment = std::string(bytes.substr(header, commentLen));
  d.body = std::string(bytes.substr(header + commentLen));
  return d;
}

}  // namespace spoolfile

Result<std::unique_ptr<Spool>> Spool::Open(SpoolSettings settings, PendingUnit::Packer packer,
                                           std::shared_ptr<base::Clock> clock) {
  // Trailing slashes must go before the lstat below, because "link/" would resolve to the link's
  // target and hide the link. A lone "/" is left as it is.
  std::string& dir = settings.dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return Err("spool: no directory given");
  if (!clock) clock = base::RealClock();

  // The parents as the umask has them; the spool itself private.
  const std::filesystem::path path(dir);
  if (path.has_parent_path()) {
    std::error_code ignored;  // mkdir below says what is wrong
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // EEXIST says only that something has this name; the checks below decide whether it will do. The
  // mode of an existing directory is left alone.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(Sprintf("spool: cannot create %s: %s", dir, errnoText(errno)));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Err(Sprintf("spool: %s: %s", dir, errnoText(errno)));
  if (S_ISLNK(st.st_mode)) return Err(Sprintf("spool: %s is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return Err(Sprintf("spool: %s is not a directory", dir));
  // Opened without following a link: what is checked is what is used.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(Sprintf("spool: cannot open %s: %s", dir, errnoText(errno)));
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return Err(Sprintf("spool: %s is not a directory", dir));
  }
  // st now comes from the open descriptor, so the owner checked is that of the directory actually
  // used.
  if (st.st_uid != geteuid()) {
    close(fd);
    return Err(Sprintf("spool: %s is owned by uid %d, not by this process's uid %d", dir, st.st_uid, geteuid()));
  }
  if (auto err = markOrCheck(fd, dir); !err.ok()) {
    close(fd);
    return Err(*err);
  }
  // From here the Spool owns fd and its destructor closes it; the error returns above had to close
  // it themselves.
  std::unique_ptr<Spool> spool(new Spool(std::move(settings), std::move(packer), std::move(clock), fd));
  std::lock_guard l(spool->mu_);
  spool->scanLocked();
  // A bound lowered since the files were written.
  while (spool->bytes_ > spool->settings_.maxBytes && !spool->index_.empty()) {
    // Nothing is out yet, so the first entry can always go. With a bound of 100 and two files of
    // 60, one drop brings 120 down to 60.
    spool->totals_.droppedBound++;
    spool->dropLocked(spool->index_.begin(), "to stay within spool-max-bytes");
  }
  log::Printf("spool: %s holds %d units, %d bytes", spool->settings_.dir, spool->index_.size(), spool->bytes_);
  return spool;
}

Spool::Spool(SpoolSettings settings, PendingUnit::Packer packer, std::shared_ptr<base::Clock> clock, int dirFd)
    : settings_(std::move(settings)), packer_(std::move(packer)), clock_(std::move(clock)), dirFd_(dirFd) {}

Spool::~Spool() { close(dirFd_); }

// Rebuilds index_, bytes_ and nextSeq_ from the directory. Each body is decoded only to check it
// and is then let go; Take reads it again. Ages are not looked at here.
void Spool::scanLocked() {
  for (const std::string& name : namesIn(dirFd_)) {
    // Both are the spool's own; without this they would fail the name check and be moved aside as
    // foreign.
    if (name == spoolfile::kBadDir || name == spoolfile::kMark) continue;
    if (name.starts_with(kTempPrefix)) {
      // A write that a crash cut short: its unit was never spooled.
      if (unlinkat(dirFd_, name.c_str(), 0) == 0) log::Printf("spool: removed the unfinished file %s", name);
      continue;
    }
    if (!isUnitName(name)) {
      moveAsideLocked(name, "not a spool file name");
      continue;
    }
    auto bytes = readRegular(dirFd_, name, settings_.maxBytes);
    if (!bytes) {
      moveAsideLocked(name, bytes.error().message());
      continue;
    }
    auto dec = spoolfile::Decode(*bytes);
    if (!dec) {
      moveAsideLocked(name, dec.error().message());
      continue;
    }
    // The comment and counts stay in memory so that a later drop can say what was lost without
    // reading the file.
    index_[name] = Entry{bytes->size(), dec->createdNs, std::move(dec->comment), dec->counts, dec->snapshot};
    bytes_ += bytes->size();
    // One past the highest sequence indexed, so after 7 the next file gets 8 and sorts behind it
    // even at the same clock reading.
    nextSeq_ = std::max(nextSeq_, seqOf(name) + 1);
  }
}

// Leaves index_ and bytes_ alone: the caller must not have indexed the file, or must have erased
// its entry first. The file is counted even when the move fails, in which case it stays where it
// is.
void Spool::moveAsideLocked(const std::string& name, std::string_view why) {
  totals_.badFiles++;
  const std::string bad = settings_.dir + "/" + std::string(spoolfile::kBadDir);
  const std::string badDir(spoolfile::kBadDir);
  if (mkdirat(dirFd_, badDir.c_str(), 0700) != 0 && errno != EEXIST) {
    log::Warnf("spool: cannot move %s aside (%s): cannot create %s: %s", name, why, bad, errnoText(errno));
    return;
  }
  const int badFd = openat(dirFd_, badDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (badFd < 0) {
    log::Warnf("spool: cannot move %s aside (%s): cannot open %s: %s", name, why, bad, errnoText(errno));
    return;
  }
  // A rename never opens the file, so links, pipes and directories move like anything else, and a
  // link is moved itself, not its target.
  if (renameat(dirFd_, name.c_str(), badFd, name.c_str()) != 0) {
    log::Warnf("spool: cannot move %s aside (%s): %s", name, why, errnoText(errno));
  } else {
    log::Warnf("spool: moved %s aside to %s/: %s", name, bad, why);
  }
  close(badFd);
}

// The caller counts the reason in totals_ and must have taken the next iterator, since `it` is
// invalid afterwards. The entry goes even if the file cannot be removed. It is erased last because
// e and the name refer into it.
void Spool::dropLocked(std::map<std::string, Entry>::iterator it, std::string_view why) {
  const Entry& e = it->second;
  if (unlinkat(dirFd_, it->first.c_str(), 0) != 0 && errno != ENOENT) {
    log::Warnf("spool: cannot remove %s: %s", it->first, errnoText(errno));
  }
  log::Warnf("spool: dropping spooled sample %s %s: %s", it->first, why, DescribeLoss(e.comment, e.counts));
  bytes_ -= e.size;
  out_.erase(it->first);
  index_.erase(it);
}

// A unit exactly at the limit is kept. If the clock was set back, the age is negative and the unit
// counts as young.
bool Spool::tooOld(const Entry& e) const { return nanosOf(clock_->Now()) - e.createdNs > settings_.maxAge.count(); }

void Spool::dropAgedLocked() {
  const std::string why = "older than spool-max-age (" + FormatDuration(settings_.maxAge) + ")";
  for (auto it = index_.begin(); it != index_.end();) {
    // Taken before the drop; erasing from a map invalidates only the erased entry's iterator.
    auto next = std::next(it);
    if (!out_.contains(it->first) && tooOld(it->second)) {
      totals_.droppedAge++;
      dropLocked(it, why);
    }
    it = next;
  }
}

Status Spool::writeLocked(const std::string& name, const std::string& bytes) {
  const std::string tmp = std::string(kTempPrefix) + name;
  const auto failed = base::WriteFileAtomicallyAt(dirFd_, tmp, name, bytes);
  if (!failed) return OkStatus();
  // Stands for kSync, the one step below that sets no word of its own.
  const char* what = "flush";
  switch (failed->step) {
    case base::AtomicWriteStep::kCreate:
      what = "create";
      break;
    case base::AtomicWriteStep::kWrite:
      what = "write";
      break;
    case base::AtomicWriteStep::kClose:
      what = "close";
      break;
    case base::AtomicWriteStep::kRename:
      what = "rename";
      break;
    case base::AtomicWriteStep::kSync:
      break;
    case base::AtomicWriteStep::kSyncDir:
      // The rename itself did not reach the disk.
      return Error(Sprintf("cannot flush %s: %s", settings_.dir, errnoText(failed->err)));
  }
  return Error(Sprintf("cannot %s %s: %s", what, tmp, errnoText(failed->err)));
}

// Packing and encoding come before the lock, so other threads do not wait for them. Packing
// changes the caller's unit, even if storing it fails later.
Result<std::string> Spool::store(PendingUnit& unit) {
  // Such a unit still has its file; a second one would get it sent twice.
  if (!unit.SpoolName().empty()) return Err("the unit is in the spool already");
  if (!unit.IsPacked()) {
    if (!packer_) return Err("cannot pack: the spool has no packer");
    if (auto err = unit.Pack(packer_); !err.ok()) return Err(err->Wrap("cannot pack"));
  }
  const int64_t now = nanosOf(clock_->Now());
  const std::string bytes = spoolfile::Encode(unit, now);

  std::lock_guard l(mu_);
  dropAgedLocked();
  // Comes before any room is made, so a unit that can never fit does not cost older ones their
  // place.
  if (bytes.size() > settings_.maxBytes) {
    return Err(Sprintf("its %d bytes exceed spool-max-bytes (%d)", bytes.size(), settings_.maxBytes));
  }
  // The oldest units make room, except those being sent or still held.
  for (auto it = index_.begin(); bytes_ + bytes.size() > settings_.maxBytes;) {
    while (it != index_.end() && out_.contains(it->first)) ++it;
    // Everything left is out, and units that are out are never dropped for a new one.
    if (it == index_.end()) {
      return Err(Sprintf("no room within spool-max-bytes (%d) beside the units being sent", settings_.maxBytes));
    }
    auto next = std::next(it);
    // With a bound of 250 and two files of 100, a third of 100 would make 300: the oldest is
    // dropped, and 100 + 100 fits.
    totals_.droppedBound++;
    dropLocked(it, "to stay within spool-max-bytes");
    it = next;
  }
  // Zero padding makes the map's string order the order of time, and the sequence separates units
  // created at the same reading. A clock at 1765792930 s with sequence 0 gives
  // 01765792930000000000-0000000000.unit.
  std::string name = Sprintf("%020d-%010d%s", now, nextSeq_++, spoolfile::kSuffix);
  if (auto err = writeLocked(name, bytes); !err.ok()) return Err(*err);
  // Indexed only after the write succeeded, so a failed one leaves no entry and no bytes counted.
  index_[name] = Entry{bytes.size(), now, unit.GetComment(), unit.Counts(), unit.SnapshotSecond()};
  bytes_ += bytes.size();
  return name;
}

Result<PendingUnit> Spool::Put(PendingUnit unit) {
  // A copy the unit still had is kept by the archive (Keep) before it asks
  // for a new file; one that is gone no longer names the unit.
  unit.SetJournalName({});
  auto name = store(unit);
  if (!name) return Err(name.error());
  // Taken only now because store locks mu_ itself, and a std::mutex must not be locked twice by
  // one thread.
  std::lock_guard l(mu_);
  totals_.written++;
  return unit;
}

Status Spool::Journal(PendingUnit& unit) {
  if (!unit.JournalName().empty()) return Error("the unit has a copy in the spool already");
  auto name = store(unit);
  if (!name) return Error(name.error());
  std::lock_guard l(mu_);
  // A name in out_ is passed over by Take, by ageing, by the size bound and by ConfirmUpTo.
  out_.insert(*name);
  totals_.journaled++;
  unit.SetJournalName(std::move(*name));
  return OkStatus();
}

// Nothing is written: leaving out_ is enough for Take to find the file. The copy was counted as
// journaled before and counts as written from here.
bool Spool::Keep(const std::string& name) {
  std::lock_guard l(mu_);
  if (!index_.contains(name)) return false;
  out_.erase(name);
  totals_.written++;
  return true;
}

// Holds back Take alone; units can still be stored meanwhile.
void Spool::AwaitConfirm() {
  std::lock_guard l(mu_);
  ready_ = false;
}

void Spool::ConfirmUpTo(std::optional<telemetry::Ts> lastFlush) {
  std::lock_guard l(mu_);
  ready_ = true;
  // No state was loaded, so nothing will flush these series again and every copy stays.
  if (!lastFlush) return;
  for (auto it = index_.begin(); it != index_.end();) {
    auto next = std::next(it);
    // With a last flush at 1000, a copy from 1060 is removed while those from 1000 and 940 stay. A
    // unit without a snapshot second, as in version 1 files, has 0 and stays for any positive last
    // flush. Names in out_ belong to units that this process still holds.
    if (it->second.snapshot > *lastFlush && !out_.contains(it->first)) {
      log::Printf("spool: removing %s: copied after the last checkpoint, whose state still holds its series %s",
                  it->first, DescribeLoss(it->second.comment, it->second.counts));
      totals_.superseded++;
      removeLocked(it->first);
    }
    it = next;
  }
}

std::optional<PendingUnit> Spool::Take() {
  std::lock_guard l(mu_);
  if (!ready_) return std::nullopt;
  dropAgedLocked();
  for (auto it = index_.begin(); it != index_.end();) {
    if (out_.contains(it->first)) {
      ++it;
      continue;
    }
    // A copy, because the entry holding the name may be erased below while the name is still
    // needed.
    const std::string name = it->first;
    // The index holds no bodies, and the file may have changed since it was indexed, so it goes
    // through the full set of checks again.
    auto bytes = readRegular(dirFd_, name, settings_.maxBytes);
    Result<spoolfile::Decoded> dec = bytes ? spoolfile::Decode(*bytes) : Err(bytes.error());
    if (!dec) {
      // Changed or replaced since it was written.
      bytes_ -= it->second.size;
      // The entry goes before the file is moved, so a failed move cannot make this loop meet the
      // same unit again.
      it = index_.erase(it);
      moveAsideLocked(name, dec.error().message());
      continue;
    }
    // The file, its entry and its bytes all stay; only this mark keeps the unit from being handed
    // out twice.
    out_.insert(name);
    return PendingUnit::FromSpool(name, std::move(dec->body), std::move(dec->comment), dec->counts, dec->start);
  }
  return std::nullopt;
}

void Spool::Delivered(const std::string& name) {
  std::lock_guard l(mu_);
  totals_.sent++;
  removeLocked(name);
}

// The name keeps its place in the order, so a released unit that is still the oldest is the next
// one taken, unless it has passed the age limit by then.
void Spool::Release(const std::string& name) {
  std::lock_guard l(mu_);
  out_.erase(name);
}

void Spool::Remove(const std::string& name) {
  std::lock_guard l(mu_);
  removeLocked(name);
}

// A name not in the index returns early without touching the disk, so a repeated call does no
// harm.
void Spool::removeLocked(const std::string& name) {
  out_.erase(name);
  auto it = index_.find(name);
  if (it == index_.end()) return;
  if (unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT) {
    log::Warnf("spool: cannot remove %s: %s", name, errnoText(errno));
  }
  bytes_ -= it->second.size;
  // Must stay last: ConfirmUpTo passes this entry's own key as `name`, and the reference dies with
  // the entry.
  index_.erase(it);
}

size_t Spool::Units() const {
  std::lock_guard l(mu_);
  return index_.size();
}

uint64_t Spool::Bytes() const {
  std::lock_guard l(mu_);
  return bytes_;
}

// Returns a copy made under the lock, so the figures belong to one moment.
Spool::Totals Spool::Counts() const {
  std::lock_guard l(mu_);
  return totals_;
}

}  // namespace rdz::delivery
