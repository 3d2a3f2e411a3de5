#include "delivery/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "api/client.h"
#include "delivery/archive.h"
#include "delivery/delivery_testing.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::HostMetrics;
using api::MetricSeries;
using ::testing::HasSubstr;

constexpr uint32_t kMinute = 1765792800;

std::vector<HostMetrics> Series(double y, int points = 3) {
  MetricSeries s{"m", kMinute, {}};
  for (int i = 0; i < points; ++i) s.Points.push_back({static_cast<uint32_t>(i), y + i});
  return {HostMetrics{7, {s}}};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> Open(uint64_t maxBytes = kDefaultSpoolMaxBytes, base::Duration maxAge = 24h) {
    auto s = Spool::Open(SpoolSettings{dir_, maxBytes, maxAge}, packer(), clock_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  PendingUnit::Packer packer() {
    return [m = client_->Metrics](const auto& l) { return m.GetSeriesCompressed(l); };
  }
  PendingUnit Packed(double y) { return testing::PackedUnit(client_->Metrics, Series(y)); }
  // The names in the spool directory (not in bad/), sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (name != spoolfile::kBadDir && name != spoolfile::kMark) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The file name a Put gave its unit: the newest file.
  std::string Newest() const {
    auto f = Files();
    return f.empty() ? "" : f.back();
  }

  testkit::LogCapture logs_;
  testkit::TempDir tmp_;
  const std::string dir_ = tmp_ / "spool";
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(base::WallTime(1765792930s));
  std::shared_ptr<api::Client> client_ = api::NewClient("token", std::make_shared<testkit::ScriptedApi>());
};

// A unit comes back as it went in (body, comment, counts, start second), from
// a private directory of private files with no temporary file left over;
// units come out oldest first, a unit out is not handed out twice, and only
// a delivery removes its file. Another Spool on the same directory (the
// daemon started again) finds what is left and names new units after it.
TEST_F(SpoolTest, KeepsUnitsInOrderUntilDelivered) {
  auto spool = Open();
  ASSERT_TRUE(spool);
  EXPECT_EQ(Mode(dir_), 0700u);
  const PendingUnit first = Packed(1);
  ASSERT_TRUE(spool->Put(first));
  auto second = spool->Put(NewPendingUnit(Series(2)));  // raw: packed by the spool
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->IsPacked());
  ASSERT_EQ(Files().size(), 2u);
  for (const auto& f : Files()) {
    EXPECT_THAT(f, ::testing::MatchesRegex("[0-9]{20}-[0-9]{10}\\.unit"));
    EXPECT_EQ(Mode(dir_ + "/" + f), 0600u);
  }
  EXPECT_EQ(spool->Units(), 2u);
  EXPECT_EQ(spool->Bytes(), fs::file_size(dir_ + "/" + Files()[0]) + fs::file_size(dir_ + "/" + Files()[1]));

  auto a = spool->Take();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SpoolName(), Files()[0]);
  EXPECT_EQ(a->GetPacked(), first.GetPacked());
  EXPECT_EQ(a->GetComment(), first.GetComment());
  EXPECT_EQ(a->Counts().series, 1u);
  EXPECT_EQ(a->Counts().points, 3u);
  EXPECT_EQ(a->StartSecond(), std::optional<uint32_t>(kMinute));
  auto b = spool->Take();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetPacked(), second->GetPacked());
  EXPECT_FALSE(spool->Take()) << "both are out";
  spool->Release(a->SpoolName());
  auto again = spool->Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SpoolName(), a->SpoolName());
  spool->Delivered(a->SpoolName());
  EXPECT_EQ(Files(), std::vector<std::string>{b->SpoolName()});
  EXPECT_EQ(spool->Counts().written, 2u);
  EXPECT_EQ(spool->Counts().sent, 1u);
  EXPECT_FALSE(spool->Put(*b)) << "a unit from the spool is not written twice";

  // A crash in the middle of a write leaves a temporary file: the next
  // start removes it.
  testkit::WriteFile(dir_ + "/.tmp-00000000000000000001-0000000009.unit", "half");
  spool.reset();
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Files(), std::vector<std::string>{b->SpoolName()});
  ASSERT_TRUE(reopened->Put(Packed(3)));  // at the same clock reading
  auto c = reopened->Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetPacked(), second->GetPacked());
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ + "/bad"));
}

// The byte bound: the oldest units make room for a new one, each dropped
// with a line naming its file; a unit being sent is not dropped, the new
// unit never is, and one larger than the whole bound is refused.
TEST_F(SpoolTest, TheBoundDropsTheOldestFirst) {
  const uint64_t size = spoolfile::Encode(Packed(1), 0).size();
  auto spool = Open(2 * size + size / 2);
  ASSERT_TRUE(spool);
  std::vector<std::string> names;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(spool->Put(Packed(i)));
    names.push_back(Newest());
    clock_->Advance(1s);
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{names[1], names[2]}));
  EXPECT_EQ(logs_.Count("spool: dropping spooled sample " + names[0] + " to stay within spool-max-bytes"), 1)
      << logs_.All();
  EXPECT_EQ(spool->Counts().droppedBound, 1u);

  auto out = spool->Take();  // names[1]
  ASSERT_TRUE(out);
  ASSERT_TRUE(spool->Put(Packed(4)));
  EXPECT_EQ(Files(), (std::vector<std::string>{names[1], Newest()}));
  EXPECT_EQ(logs_.Count("dropping spooled sample " + names[2]), 1);

  // Larger than the bound: refused, nothing dropped.
  auto big = spool->Put(testing::PackedUnit(client_->Metrics, Series(1, 2000)));
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("exceed spool-max-bytes"));
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_LE(spool->Bytes(), 2 * size + size / 2);
}

// Units older than the age limit are dropped with a line, not sent.
TEST_F(SpoolTest, UnitsPastTheAgeLimitAreDropped) {
  auto spool = Open(kDefaultSpoolMaxBytes, 1h);
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->Put(Packed(1)));
  const std::string old = Newest();
  clock_->Advance(30min);
  ASSERT_TRUE(spool->Put(Packed(2)));
  const std::string young = Newest();
  clock_->Advance(31min);
  auto u = spool->Take();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SpoolName(), young);
  EXPECT_EQ(logs_.Count("spool: dropping spooled sample " + old + " older than spool-max-age (1h0m0s)"), 1)
      << logs_.All();
  EXPECT_EQ(spool->Counts().droppedAge, 1u);
  EXPECT_EQ(Files(), std::vector<std::string>{young});
}

// Whatever in the directory is not a sound spool file is moved into bad/
// with one line and counted, beside a good unit that stays; the same for a
// file spoiled after the spool indexed it.
TEST_F(SpoolTest, BadFilesAreMovedAside) {
  const std::string good = spoolfile::Encode(Packed(1), 1);
  auto spoiled = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x20;
    return s;
  };
  const std::string name = "00000000000000000009-0000000001.unit";
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const std::string& path)> make;
    const char* why;
  } cases[] = {
      {"foreign name", "notes.txt", [&](const auto& p) { testkit::WriteFile(p, good); }, "not a spool file name"},
      {"bad magic", name, [&](const auto& p) { testkit::WriteFile(p, spoiled(0)); }, "not a spool file"},
      {"unknown version", name, [&](const auto& p) { testkit::WriteFile(p, spoiled(8)); }, "unknown format version"},
      {"bad checksum", name, [&](const auto& p) { testkit::WriteFile(p, spoiled(good.size() - 1)); },
       "checksum mismatch"},
      {"truncated", name, [&](const auto& p) { testkit::WriteFile(p, good.substr(0, good.size() - 1)); },
       "lengths do not match"},
      {"a directory", name, [&](const auto& p) { fs::create_directory(p); }, "not a regular file"},
      {"a symbolic link", name,
       [&](const auto& p) {
         testkit::WriteFile(tmp_ / "elsewhere", good);
         fs::create_symlink(tmp_ / "elsewhere", p);
       },
       "cannot open"},
      {"a pipe", name, [&](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"larger than the bound (not read)", name,
       [&](const auto& p) {
         testkit::WriteFile(p, good);
         fs::resize_file(p, uint64_t{1} << 40);  // sparse: a terabyte that would not fit in memory
       },
       "its 1099511627776 bytes exceed spool-max-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    ASSERT_TRUE(Open());  // a spool directory, empty
    (void)logs_.Take();
    const std::string kept = "00000000000000000008-0000000000.unit";
    testkit::WriteFile(dir_ + "/" + kept, good);
    c.make(dir_ + "/" + c.name);
    auto spool = Open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(Files(), std::vector<std::string>{kept});
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ + "/bad/" + c.name)));
    EXPECT_EQ(logs_.Count("spool: moved " + c.name + " aside to " + dir_ + "/bad/: " + c.why), 1) << logs_.All();
    EXPECT_EQ(spool->Counts().badFiles, 1u);
    EXPECT_EQ(spool->Units(), 1u);
  }

  // Spoiled after it was indexed: moved aside when it is about to be sent.
  fs::remove_all(dir_);
  auto spool = Open();
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->Put(Packed(1)));
  const std::string later = Newest();
  testkit::WriteFile(dir_ + "/" + later, spoiled(good.size() - 1));
  EXPECT_FALSE(spool->Take());
  EXPECT_TRUE(fs::exists(dir_ + "/bad/" + later));
  EXPECT_EQ(spool->Units(), 0u);
  EXPECT_EQ(spool->Bytes(), 0u);
}

// The directory is made private when missing, and refused when it is a
// symbolic link, not a directory, someone else's, or holds other files
// than a spool's (its files would be moved aside as foreign).
TEST_F(SpoolTest, TheDirectoryIsChecked) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the spool directory
    const char* error;                  // empty: opens
  } cases[] = {
      {"missing, with its parent", [&] { return tmp_ / "a/b/spool"; }, ""},
      {"existing, empty",
       [&] {
         fs::create_directory(tmp_ / "there");
         return tmp_ / "there";
       },
       ""},
      {"existing, holding other files",
       [&] {
         fs::create_directory(tmp_ / "etc");
         testkit::WriteFile(tmp_ / "etc/passwd", "root:x:0:0");
         return tmp_ / "etc";
       },
       "is not empty and not a spool directory"},
      {"a symbolic link to a directory",
       [&] {
         fs::create_directory(tmp_ / "real");
         fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
         return tmp_ / "link";
       },
       "is a symbolic link"},
      {"a file",
       [&] {
         testkit::WriteFile(tmp_ / "file", "x");
         return tmp_ / "file";
       },
       "is not a directory"},
      {"someone else's",
       [&] {
         fs::create_directory(tmp_ / "theirs");
         if (geteuid() == 0) {
           EXPECT_EQ(chown((tmp_ / "theirs").c_str(), 4242, 4242), 0);
         }
         return tmp_ / "theirs";
       },
       geteuid() == 0 ? "is owned by uid 4242" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = c.make();
    auto s = Spool::Open(SpoolSettings{dir + "/", kDefaultSpoolMaxBytes, 24h}, packer(), clock_);
    if (*c.error == '\0') {
      ASSERT_TRUE(s) << s.error().message();
      if (c.what == std::string("missing, with its parent")) {
        EXPECT_EQ(Mode(dir), 0700u);
      }
      EXPECT_EQ((*s)->Dir(), dir);
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    }
    EXPECT_FALSE(fs::exists(dir + "/bad"));
  }
}

// With a spool and no S3 archive, a unit that leaves the pipeline is
// spooled with its line; one refused as too large at the payload floor, or
// one the spool cannot keep, is discarded with its line and counted; with
// S3 configured the archive is used as before.
TEST_F(SpoolTest, TheArchiveSpoolsWhatItWouldDiscard) {
  auto bucket = std::make_shared<testing::MemoryBucket>();
  struct Case {
    const char* what;
    bool s3;
    Spoolable spoolable;
    bool fits;
    const char* line;
    int spooled, archived, discarded;
  } cases[] = {
      {"spooled", false, Spoolable::kYes, true, "queuePending: spooled sample: backlog full unit (", 1, 0, 0},
      {"not spoolable", false, Spoolable::kNo, true, "queuePending: discarding oldest sample: upload error: dumpster",
       0, 0, 1},
      {"no room", false, Spoolable::kYes, false, "queuePending: discarding sample: backlog full, cannot spool: its ", 0,
       0, 1},
      {"archived", true, Spoolable::kYes, true, "queuePending: sample archived", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    (void)logs_.Take();
    auto spool = Open(c.fits ? kDefaultSpoolMaxBytes : 10);
    ASSERT_TRUE(spool);
    const auto objectsBefore = bucket->Objects().size();
    Archive archive(c.s3 ? DumpSettings{"b", "k", "s", "", "", 0} : DumpSettings{}, testing::MakerOf(bucket), clock_);
    archive.UseSpool(spool.get());
    archive.Go(Packed(1), "queuePending", "backlog full", c.spoolable);
    archive.Wait();
    EXPECT_EQ(logs_.Count(c.line), 1) << logs_.All();
    EXPECT_EQ(spool->Units(), static_cast<size_t>(c.spooled));
    EXPECT_EQ(archive.Spooled(), static_cast<uint64_t>(c.spooled));
    EXPECT_EQ(bucket->Objects().size() - objectsBefore, static_cast<size_t>(c.archived));
    EXPECT_EQ(archive.Discards(), static_cast<uint64_t>(c.discarded));
    if (c.spooled) {
      EXPECT_TRUE(logs_.Has(": 1 series, 3 points")) << logs_.All();
    }
  }
}

// A copy of a unit still in the backlog (Journal) is held: no Take hands it
// out beside its unit, it counts against the bound like any file, and a
// restart finds it as an ordinary unit. Where its unit ends decides the file:
// kept where the unit would be spooled (also when an S3 upload fails or the
// exit gives up on it), removed where the unit is archived or discarded.
TEST_F(SpoolTest, ACopyEndsAsItsUnitDoes) {
  {
    auto spool = Open();
    ASSERT_TRUE(spool);
    auto copied = spool->Journal(Packed(1));
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->JournalName(), Newest());
    EXPECT_FALSE(spool->Take()) << "a held copy is not handed out";
    EXPECT_FALSE(spool->Journal(*copied)) << "one copy per unit";
  }
  {
    auto spool = Open();  // after a crash: the copy is an ordinary unit
    ASSERT_TRUE(spool);
    auto out = spool->Take();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Counts().points, 3u);
    spool->Delivered(out->SpoolName());
    EXPECT_TRUE(Files().empty());
  }

  auto bucket = std::make_shared<testing::MemoryBucket>();
  enum class Way { kGo, kGiveUp };
  struct Case {
    const char* what;
    bool s3, s3Fails;
    Way way;
    Spoolable spoolable;
    const char* line;
    bool kept;
    int archived, discarded;
  } cases[] = {
      {"would be spooled", false, false, Way::kGo, Spoolable::kYes, "queuePending: spooled sample: backlog full unit (",
       true, 0, 0},
      {"refused for good", false, false, Way::kGo, Spoolable::kNo, "queuePending: discarding oldest sample", false, 0,
       1},
      {"archived", true, false, Way::kGo, Spoolable::kYes, "queuePending: sample archived", false, 1, 0},
      {"upload fails", true, true, Way::kGo, Spoolable::kYes, "queuePending: spooled sample: upload error: no", true, 0,
       0},
      {"exit gives up, S3 set", true, false, Way::kGiveUp, Spoolable::kYes,
       "queuePending: spooled sample: exit time limit reached unit (", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    (void)logs_.Take();
    auto spool = Open();
    ASSERT_TRUE(spool);
    bucket->FailWith(c.s3Fails ? Status(Error("no")) : OkStatus());
    const auto objectsBefore = bucket->Objects().size();
    Archive archive(c.s3 ? DumpSettings{"b", "k", "s", "", "", 0} : DumpSettings{}, testing::MakerOf(bucket), clock_);
    archive.UseSpool(spool.get());
    auto unit = spool->Journal(Packed(1));
    ASSERT_TRUE(unit);
    if (c.way == Way::kGo) {
      archive.Go(std::move(*unit), "queuePending", "backlog full", c.spoolable);
    } else {
      archive.GiveUp(std::move(*unit), "queuePending", kExitTimeLimitReached);
    }
    archive.Wait();
    EXPECT_EQ(logs_.Count(c.line), 1) << logs_.All();
    EXPECT_EQ(Files().size(), c.kept ? 1u : 0u) << "never a second file";
    EXPECT_EQ(spool->Take().has_value(), c.kept);
    EXPECT_EQ(archive.Spooled(), c.kept ? 1u : 0u);
    EXPECT_EQ(bucket->Objects().size() - objectsBefore, static_cast<size_t>(c.archived));
    EXPECT_EQ(archive.Discards(), static_cast<uint64_t>(c.discarded));
  }
}

}  // namespace
}  // namespace rdz::delivery
