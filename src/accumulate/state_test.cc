#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accumulate/accumulate_testing.h"
#include "accumulate/aggregator.h"
#include "accumulate/checkpoint.h"
#include "accumulate/state_file.h"
#include "base/gzip.h"
#include "telemetry/record.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::accumulate {
namespace {

using namespace testutil;
using log::NopLogger;
namespace record = telemetry::record;
namespace fs = std::filesystem;

constexpr uint64_t kOwnHost = 42;

using testkit::LogCapture;
using testkit::TempDir;


// An aggregator reading the wall clock of `now`.
std::unique_ptr<Aggregator> newAggregator(std::shared_ptr<testkit::FakeClock> now, log::Logger& logger) {
  return std::make_unique<Aggregator>(logger, std::move(now));
}

// A state with every kind of series: pending points, counters and derivers
// with history, flushed and never-flushed series, a delayed metric.
void fill(Aggregator& a, testkit::FakeClock& now) {
  SetSecond(now, At(-1, 0));
  a.Snapshot(At(-1, 0));
  SetSecond(now, At(-1, 40));
  a.Add(std::vector<Observation>{C("c", 2, At(-1, 30)), C("c", 3, At(-1, 31)), D("d", 100, At(-1, 30)),
                                 D("d", 160, At(-1, 33)), T("t", 7, At(-1, 2)), G("g", 4, At(-1, 5)),
                                 G("aws.x", 1, At(-1, 10)), G("h", 9, At(-1, 1), 77)},
        kOwnHost);
  a.Snapshot(At(0, 0));
  SetSecond(now, At(0, 50));
  a.Add(std::vector<Observation>{C("c", 5, At(0, 40)), C("c", 1, At(0, 41)), D("d", 190, At(0, 43)),
                                 G("g", 6, At(0, 45)), G("aws.x", 2, At(0, 46)), C("new", 3, At(0, 49)),
                                 D("newd", 10, At(0, 49))},
        kOwnHost);
}

TEST(StateFile, SaveThenLoadRestoresEverythingAndDeletesTheFile) {
  TempDir dir;
  const std::string path = dir.Path("aggregator.dat");
  NopLogger nop;
  auto now = ClockAt(0);
  auto orig = newAggregator(now, nop);
  fill(*orig, *now);
  ASSERT_TRUE(orig->SeenDelayed());

  LogCapture cap;
  ASSERT_TRUE(SaveStateFile(*orig, path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetSecond(*now, At(2, 0));
  auto loaded = newAggregator(now, nop);
  ASSERT_TRUE(LoadStateFile(*loaded, path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"INFO accumulate: saved state", "INFO loaded state"}));

  EXPECT_EQ(loaded->Series(), orig->Series());
  EXPECT_EQ(loaded->Series().size(), 8u);
  EXPECT_EQ(loaded->LastFlush(), At(0, 0));
  EXPECT_TRUE(loaded->SeenDelayed());
  // And both go on identically.
  for (Aggregator* a : {orig.get(), loaded.get()}) {
    a->Add(std::vector<Observation>{C("c", 4, At(1, 0)), D("d", 250, At(1, 3)), C("c", 1, At(0, 59))}, kOwnHost);
  }
  EXPECT_EQ(Flat(loaded->Snapshot(At(2, 0))), Flat(orig->Snapshot(At(2, 0))));
  EXPECT_EQ(loaded->Series(), orig->Series());
}

TEST(StateLoad, AcceptsOnlyARecentStateWithSeries) {
  struct Case {
    std::string what;
    std::vector<Observation> obs;  // added at 10:00:30 after a flush at lastFlush
    Ts lastFlush;
    Ts now;
    std::string err;  // empty: loads
  } cases[] = {
      {"a few minutes later", {C("c", 1, At(0, 1))}, At(0, 0), At(3, 0), ""},
      {"exactly the oldest accepted", {C("c", 1, At(0, 1))}, At(0, 0), At(12, 0), ""},
      {"one second too old", {C("c", 1, At(0, 1))}, At(0, 0), At(12, 1), "LastFlush is too old 12m1s"},
      {"13 minutes later", {C("c", 1, At(0, 1))}, At(0, 0), At(13, 0), "LastFlush is too old 13m0s"},
      {"clock set back", {C("c", 1, At(0, 1))}, At(0, 0), At(-1, 30), "LastFlush in the future 30s"},
      {"gauges only", {G("g", 1, At(0, 1)), G("g2", 1, At(0, 1))}, At(0, 0), At(1, 0), ""},
      {"no derivatives", {C("c", 1, At(0, 1)), G("g", 1, At(0, 1))}, At(0, 0), At(1, 0), ""},
      {"no series", {}, At(0, 0), At(1, 0), "invalid state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NopLogger nop;
    auto now = ClockAt(c.lastFlush);
    auto a = newAggregator(now, nop);
    a->Snapshot(c.lastFlush);
    a->Add(c.obs, kOwnHost);
    auto saved = a->Save();
    ASSERT_TRUE(saved.has_value());

    SetSecond(*now, c.now);
    auto b = newAggregator(now, nop);
    b->Add(std::vector<Observation>{G("before", 1, At(0, 0))}, kOwnHost);
    Status err = b->Load(*saved);
    EXPECT_EQ(err.ok() ? "" : err->message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(b->Series(), a->Series());
    } else {
      ASSERT_EQ(b->Series().size(), 1u);  // unchanged
      EXPECT_TRUE(b->Series().contains(ObservationKey(kOwnHost, "before")));
    }
  }
}

// A restart within the first minute of a run: the state never flushed, and
// its points were never sent. It is as old as its newest observation.
TEST(StateLoad, NeverFlushedStateIsAsOldAsItsNewestObservation) {
  NopLogger nop;
  auto now = ClockAt(At(0, 30));
  auto a = newAggregator(now, nop);
  a->Add(std::vector<Observation>{C("c", 1, At(0, 1)), C("d", 1, At(0, 20))}, kOwnHost);
  const std::string saved = *a->Save();

  auto b = newAggregator(ClockAt(At(0, 40)), nop);
  ASSERT_EQ(b->Load(saved), OkStatus());
  EXPECT_EQ(b->Series().size(), 2u);

  auto c = newAggregator(ClockAt(At(12, 31)), nop);  // last seen (received) at 0:30
  Status err = c->Load(saved);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "LastFlush is too old 12m1s");
}

// The raw (decompressed) record of a small state, for corrupting.
std::string rawState() {
  NopLogger nop;
  auto now = ClockAt(0);
  auto a = newAggregator(now, nop);
  fill(*a, *now);
  return *base::GzipDecompress(*a->Save(), kMaxStateBytes);
}

TEST(StateLoad, DamagedRecordsFailCleanly) {
  const std::string raw = rawState();
  NopLogger nop;
  auto now = ClockAt(At(1, 0));
  auto a = newAggregator(now, nop);
  ASSERT_EQ(a->Load(*base::GzipCompress(raw, 1)), OkStatus());
  const auto good = a->Series();

  auto expectFails = [&](std::string_view gz, const std::string& want) {
    Status err = a->Load(gz);
    ASSERT_FALSE(err.ok());
    if (!want.empty()) {
      EXPECT_EQ(err->message(), want);
    }
    EXPECT_EQ(a->Series(), good);
  };
  auto gz = [](std::string_view r) { return *base::GzipCompress(r, 1); };

  // Every strict prefix is refused.
  for (size_t n = 0; n < raw.size(); ++n) expectFails(gz(raw.substr(0, n)), "");

  struct Case {
    std::string what;
    std::string bytes;
    std::string err;
  };
  // Magic 0-7, version 8, series count 9-16; the first series starts at 17
  // with its last-seen and last-flushed seconds, then at 25 the length of
  // its vector record, which follows at 29.
  std::string hugeCount = raw;
  hugeCount.replace(9, 8, std::string(8, '\xff'));
  std::string oldVersion = raw;
  oldVersion[8] = 1;
  std::string hugeRecord = raw;
  hugeRecord.replace(25, 4, std::string(4, '\xff'));
  std::string badVector = raw;
  badVector[29] = 'X';
  std::string badSeen = raw;
  badSeen.back() = 2;
  Case cases[] = {
      {"not a state", "hello world, this is not a state record", "state: not a state record"},
      {"version", oldVersion, "state: unsupported version 1"},
      {"series count", hugeCount, "state: series count exceeds record length"},
      {"record length", hugeRecord, "state: truncated record"},
      {"vector record", badVector, "state: ObservationVector: not a vector record"},
      {"SeenDelayed", badSeen, "state: invalid SeenDelayed"},
      {"trailing bytes", raw + "x", "state: trailing bytes after record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectFails(gz(c.bytes), c.err);
  }
  // Not gzip at all, and a bomb beyond the bound.
  expectFails("not gzip", "gzip: invalid header");
  Status err = a->Load(gz(raw), raw.size() - 1);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), base::Sprintf("gzip: decompressed size exceeds %d bytes", raw.size() - 1));
}

TEST(StateLoad, SeriesRecordsAreCheckedByTheirOwnDecoders) {
  // A state laid out by hand: per series, its vector, counter and deriver
  // records (an empty one for none).
  using Records = std::array<std::string, 3>;
  auto state = [](std::vector<Records> series) {
    std::string r = "RDZSTATE";
    record::PutU8(r, 2);
    record::PutU64(r, series.size());
    for (const auto& recs : series) {
      record::PutU32(r, At(0, 30));
      record::PutU32(r, At(0, 0));
      for (const auto& rec : recs) {
        record::PutU32(r, static_cast<uint32_t>(rec.size()));
        r += rec;
      }
    }
    record::PutU32(r, At(0, 0));
    record::PutU8(r, 0);
    return *base::GzipCompress(r, 1);
  };
  ObservationVector vec(kOwnHost, "c", 'c');
  vec.AddDataPoint(1, At(0, 1));
  vec.AddDataPoint(2, At(0, 2));
  const std::string v = *vec.MarshalBinary();
  const Counter counter(5, Deriver(3, At(0, 2)));
  const Deriver deriver(7, At(0, 9));
  const std::string c = *counter.MarshalBinary(), d = *deriver.MarshalBinary();

  NopLogger nop;
  auto now = ClockAt(At(1, 0));
  auto a = newAggregator(now, nop);
  ASSERT_EQ(a->Load(state({{v, c, d}})), OkStatus());
  const SeriesState& s = a->Series().at(ObservationKey(kOwnHost, "c"));
  EXPECT_EQ(s.Vector, vec);
  EXPECT_TRUE(s.HasCounter && s.HasDeriver);
  EXPECT_EQ(s.Counter, counter);
  EXPECT_EQ(s.Deriver, deriver);
  EXPECT_EQ(s.LastSeen, At(0, 30));
  EXPECT_EQ(s.LastFlushed, At(0, 0));
  ASSERT_EQ(a->Load(state({{v, "", ""}})), OkStatus());
  EXPECT_FALSE(a->Series().at(ObservationKey(kOwnHost, "c")).HasCounter);
  EXPECT_FALSE(a->Series().at(ObservationKey(kOwnHost, "c")).HasDeriver);

  struct Case {
    std::string what;
    std::vector<Records> series;
    std::string err;
  } cases[] = {
      {"duplicate series", {{v, c, ""}, {v, "", ""}}, "state: duplicate series"},
      {"no vector", {{"", c, ""}}, "state: ObservationVector: not a vector record"},
      {"vector with trailing bytes",
       {{v + "x", "", ""}},
       "state: ObservationVector: point count does not match record length"},
      {"deriver as counter", {{v, d, ""}}, "state: Counter: invalid record"},
      {"counter as deriver", {{v, "", c}}, "state: Deriver: invalid record"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Status err = a->Load(state(k.series));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), k.err);
  }
}

TEST(StateFile, LoadFailuresStartEmptyAndDeleteTheFile) {
  TempDir dir;
  NopLogger nop;
  auto now = ClockAt(0);
  auto good = newAggregator(now, nop);
  fill(*good, *now);
  const std::string goodState = *good->Save();
  const std::string target = dir.Path("target");

  struct Case {
    std::string what;
    std::function<void(const std::string& path)> setup;
    Ts now;
    std::string message;  // the one log message expected
  } cases[] = {
      {"missing", [](const std::string&) {}, At(1, 0), "DEBUG state file PATH not found"},
      {"not gzip", [](const std::string& p) { testkit::WriteFile(p, "garbage"); }, At(1, 0),
       "WARN error loading state: gzip: invalid header"},
      {"too old", [&](const std::string& p) { testkit::WriteFile(p, goodState); }, At(13, 0),
       "WARN error loading state: LastFlush is too old 13m0s"},
      {"in the future", [&](const std::string& p) { testkit::WriteFile(p, goodState); }, At(-1, 30),
       "WARN error loading state: LastFlush in the future 30s"},
      {"symbolic link", [&](const std::string& p) { testkit::WriteFile(target, goodState); fs::create_symlink(target, p); },
       At(1, 0), "WARN error reading state file: open PATH: Too many levels of symbolic links"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, At(1, 0),
       "WARN error reading state file: open PATH: not a regular file"},
      {"owned by another user",
       [&](const std::string& p) {
         testkit::WriteFile(p, goodState);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       At(1, 0), "WARN error reading state file: open PATH: owned by uid " + std::to_string(::geteuid() + 1) +
                     ", not by uid " + std::to_string(::geteuid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "owned by another user" && ::geteuid() != 0) continue;  // needs chown
    const std::string path = dir.Path("state-" + std::to_string(&c - cases));
    c.setup(path);
    SetSecond(*now, c.now);
    auto a = newAggregator(now, nop);
    a->Add(std::vector<Observation>{G("before", 1, At(0, 0))}, kOwnHost);
    const auto before = a->Series();
    {
      LogCapture cap;
      EXPECT_FALSE(LoadStateFile(*a, path));
      std::string want = c.message;
      if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, path);
      EXPECT_EQ(cap.Messages(), std::vector<std::string>{want});
    }
    EXPECT_EQ(a->Series(), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
  // The link's target was neither read into the state nor removed.
  EXPECT_EQ(testkit::ReadFile(target), goodState);
}

TEST(StateFile, SaveCreatesAFreshPrivateFile) {
  LogCapture cap;
  TempDir dir;
  NopLogger nop;
  auto now = ClockAt(0);
  auto a = newAggregator(now, nop);
  fill(*a, *now);

  // A link planted at the path is replaced, not written through.
  const std::string victim = dir.Path("victim");
  testkit::WriteFile(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  const std::string path = dir.Path("aggregator.dat");
  fs::create_symlink(victim, path);
  const mode_t old = ::umask(0);
  EXPECT_TRUE(SaveStateFile(*a, path));
  ::umask(old);
  EXPECT_EQ(testkit::ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::ReadFile(path), *a->Save());

  // Saving again replaces the previous file, through a temporary file
  // beside it that is gone afterwards; a link planted there (or a leftover
  // of a crash) is replaced too, not written through.
  EXPECT_FALSE(fs::exists(TempPathFor(path)));
  fs::create_symlink(victim, TempPathFor(path));
  SetSecond(*now, At(1, 0));
  a->Add(std::vector<Observation>{G("more", 1, At(0, 55))}, kOwnHost);
  EXPECT_TRUE(SaveStateFile(*a, path));
  EXPECT_EQ(testkit::ReadFile(path), *a->Save());
  EXPECT_EQ(testkit::ReadFile(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(TempPathFor(path))));

  // A directory that does not exist; a directory at the path, which stays
  // as it was, and no temporary file is left behind.
  const std::string bad = dir.Path("missing/aggregator.dat");
  EXPECT_FALSE(SaveStateFile(*a, bad));
  const std::string isDir = dir.Path("adir");
  fs::create_directory(isDir);
  EXPECT_FALSE(SaveStateFile(*a, isDir));
  EXPECT_TRUE(fs::is_directory(isDir));
  EXPECT_FALSE(fs::exists(TempPathFor(isDir)));
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{
                "INFO accumulate: saved state", "INFO accumulate: saved state",
                "WARN os.Create() error saving state: open " + TempPathFor(bad) + ": No such file or directory",
                "WARN file.Close() error saving state: rename " + isDir + ": Is a directory"}));
}

// The gzip stream of a checkpoint built in slices of `sliceBytes`, stepping
// `between` after every slice that leaves more to do.
std::string buildCheckpoint(Aggregator& a, size_t sliceBytes, const std::function<void(int)>& between = nullptr) {
  CheckpointBuilder b(1, sliceBytes);
  b.Begin(a);
  for (int slice = 0;; ++slice) {
    auto step = b.Step(a);
    EXPECT_TRUE(step.has_value());
    if (!step || *step != Aggregator::RecordStep::kMore) {
      EXPECT_EQ(step.value_or(Aggregator::RecordStep::kAbandoned), Aggregator::RecordStep::kDone);
      break;
    }
    if (between) between(slice);
  }
  return b.Take();
}

// A checkpoint built in slices of any size, members and all, decompresses
// to exactly the record of the exit save, and loads like it.
TEST(Checkpoint, SlicedIsTheSavedRecord) {
  NopLogger nop;
  auto now = ClockAt(0);
  auto a = newAggregator(now, nop);
  fill(*a, *now);
  // Enough series for several members of the smaller slices.
  std::vector<Observation> many;
  for (int i = 0; i < 3000; ++i) many.push_back(G(Sprintf("svc.request.latency.%05d", i), 1 + i, At(0, 45)));
  a->Add(many, kOwnHost);
  // (A first checkpoint may make room in the table, which changes the order
  // of the series.)
  buildCheckpoint(*a, 1);
  std::string saved;
  ASSERT_TRUE(a->SaveRecord(saved).ok());
  for (size_t slice : {size_t{1}, size_t{4096}, size_t{50'000}, size_t{1} << 20}) {
    SCOPED_TRACE(slice);
    const std::string gzipped = buildCheckpoint(*a, slice);
    auto raw = base::GzipDecompress(gzipped, kMaxStateBytes);
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(*raw == saved);
    SetSecond(*now, At(1, 0));
    auto b = newAggregator(now, nop);
    ASSERT_TRUE(b->Load(gzipped).ok());
    EXPECT_EQ(b->Series(), a->Series());
    EXPECT_EQ(b->LastFlush(), At(0, 0));
    EXPECT_TRUE(b->SeenDelayed());
    SetSecond(*now, At(0, 50));
  }
  // An empty accumulator's checkpoint is empty: the file is removed.
  auto empty = newAggregator(now, nop);
  EXPECT_EQ(buildCheckpoint(*empty, 1), "");
}

// Observations keep arriving between the slices, new series among them,
// enough to grow the table several times (which moves every series): each
// series there at the start is written once, with what it held when its
// turn came; the new ones are left for the next checkpoint.
TEST(Checkpoint, SeriesCreatedBetweenSlicesAreLeftOut) {
  NopLogger nop;
  auto now = ClockAt(0);
  auto a = newAggregator(now, nop);
  fill(*a, *now);
  std::vector<Observation> old;
  for (int i = 0; i < 500; ++i) old.push_back(G(Sprintf("old.%d", i), 1 + i, At(0, 45)));
  a->Add(old, kOwnHost);
  std::vector<ObservationKey> before;
  for (const auto& [k, s] : a->Series()) before.push_back(k);
  int added = 0, slices = 0;
  const std::string gzipped = buildCheckpoint(*a, 4096, [&](int slice) {
    slices = slice + 1;
    std::vector<Observation> obs;
    if (slice < 9) obs.push_back(C("c", 1, At(0, 51 + slice)));
    for (int i = 0; i < 1500 && added < 15'000; ++i) obs.push_back(G(Sprintf("new.%d", added++), 1, At(0, 50)));
    a->Add(obs, kOwnHost);
  });
  ASSERT_EQ(added, 15'000);
  ASSERT_GT(slices, 10);
  SetSecond(*now, At(1, 0));
  auto b = newAggregator(now, nop);
  ASSERT_TRUE(b->Load(gzipped).ok());  // a series written twice would fail it
  EXPECT_EQ(b->Series().size(), before.size());
  for (const auto& k : before) {
    ASSERT_TRUE(b->Series().contains(k.View())) << k.Name;
    // What the series held when written: the points up to then.
    const auto& p = b->Series().at(k).Vector.Points();
    const auto& live = a->Series().at(k).Vector.Points();
    ASSERT_LE(p.size(), live.size()) << k.Name;
    EXPECT_TRUE(std::equal(p.begin(), p.end(), live.begin())) << k.Name;
  }
  // The next checkpoint has them all.
  auto c = newAggregator(now, nop);
  ASSERT_TRUE(c->Load(buildCheckpoint(*a, 4096)).ok());
  EXPECT_EQ(c->Series(), a->Series());
}

// A snapshot that flushes between slices abandons the checkpoint (its
// series hold points the flush handed over); one that does not flush, and
// the next checkpoint, go on as usual.
TEST(Checkpoint, AFlushBetweenSlicesAbandonsIt) {
  NopLogger nop;
  auto now = ClockAt(0);
  auto a = newAggregator(now, nop);
  fill(*a, *now);
  CheckpointBuilder b(1, 1);
  b.Begin(*a);
  ASSERT_EQ(b.Step(*a).value(), Aggregator::RecordStep::kMore);
  EXPECT_TRUE(a->Snapshot(At(0, 55)).empty());  // not due
  ASSERT_EQ(b.Step(*a).value(), Aggregator::RecordStep::kMore);
  SetSecond(*now, At(1, 5));
  EXPECT_FALSE(a->Snapshot(At(1, 0)).empty());
  EXPECT_EQ(b.Step(*a).value(), Aggregator::RecordStep::kAbandoned);
  EXPECT_FALSE(b.Active());
  std::string out;
  EXPECT_EQ(a->ContinueRecord(out, 1).value(), Aggregator::RecordStep::kAbandoned);

  const std::string gzipped = buildCheckpoint(*a, 1);
  auto c = newAggregator(now, nop);
  ASSERT_TRUE(c->Load(gzipped).ok());
  EXPECT_EQ(c->Series(), a->Series());
  EXPECT_EQ(c->LastFlush(), At(1, 0));
}
}  // namespace
}  // namespace rdz::accumulate
