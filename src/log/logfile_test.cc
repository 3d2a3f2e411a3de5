/*
 * Checks the log file writer against real files in a temporary directory, mostly by writing a few
 * lines and then comparing the directory's names and the files' contents. The fake clock starts at
 * 10:00:30 on 2026-12-15, which is why backups carry the stamp 20261215.1000 until a test steps
 * it. The fixture's helpers work on one path, while the death test captures descriptors in a child
 * process. The UseLogfile tests go through the process-wide logger and call ResetOutput before
 * they read the finished files.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"
#include "testkit/fake_clock_testing.h"

namespace rdz::log {
namespace {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;
using std::chrono::system_clock;

// 2026-12-15 10:00:30 UTC plus `minutes`.
system_clock::time_point at(int minutes) {
  return system_clock::from_time_t(1797328830) + std::chrono::minutes(minutes);
}

class LogFile : public ::testing::Test {
 protected:
  std::unique_ptr<LogFileWriter> open(Options o) {
    auto w = LogFileWriter::New(path_, o, clock_);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
    return w ? std::move(*w) : nullptr;
  }
  // ASSERT_TRUE returns from this helper only, so after a failed write the test itself goes on.
  void write(LogFileWriter& w, const std::string& s) {
    auto r = w.Write(s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, s.size());
  }
  // The names in the directory, without the directory.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.insert(e.path().filename());
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_ / "agg.log";
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(at(0));
};

TEST_F(LogFile, OpensForAppendWithMode0640AndCloses) {
  // The mask is fixed because it takes bits off a new file's mode: under 077 the 0640 expected
  // below would come out as 0600.
  mode_t old = ::umask(022);
  WriteFile(path_, "old\n");
  ::chmod(path_.c_str(), 0600);  // an existing file keeps its mode
  auto w = open({});
  write(*w, "new\n");
  EXPECT_EQ(ReadFile(path_), "old\nnew\n");

  std::string fresh = dir_ / "fresh.log";
  auto w2 = LogFileWriter::New(fresh, {});
  ASSERT_TRUE(w2.has_value());
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  ::umask(old);

  EXPECT_EQ(w->Close(), OkStatus());
  ASSERT_FALSE(w->Close().ok());
  EXPECT_EQ(w->Close()->message(), "invalid argument");

  auto bad = LogFileWriter::New(dir_ / "missing/agg.log", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "open " + dir_.path() + "/missing/agg.log: No such file or directory");
}

TEST_F(LogFile, WritesOnlyARegularFileNeverThroughALink) {
  const std::string victim = dir_ / "victim";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  auto linked = LogFileWriter::New(path_, {});
  ASSERT_FALSE(linked.has_value());
  // This is the text of ELOOP, which open gives on Linux when O_NOFOLLOW meets a link as the last
  // path component.
  EXPECT_EQ(linked.error().message(), "open " + path_ + ": Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(victim), "precious\n");

  // A FIFO neither blocks the open (without a reader) nor takes the log
  // (with one).
  const std::string fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = LogFileWriter::New(fifo, {});
  ASSERT_FALSE(piped.has_value());
  // ENXIO is what a non-blocking open for writing gives on a FIFO that nobody reads, so the error
  // comes back at once.
  EXPECT_EQ(piped.error().message(), "open " + fifo + ": No such device or address");
  // With a reader present the open can succeed, so this time the refusal has to come from a check
  // of the file type. O_NONBLOCK lets the reader open without waiting for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  piped = LogFileWriter::New(fifo, {});
  ::close(reader);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().message(), "open " + fifo + ": not a regular file");

  // A link planted while the writer runs is not followed when it reopens.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto w = open({});
  write(*w, "a\n");
  ASSERT_EQ(::rename(path_.c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(w->Write("b\n").has_value());
  EXPECT_EQ(ReadFile(victim), "precious\n");
}

TEST_F(LogFile, RotatesOnlyWhenTheLineWouldPassMaxSize) {
  struct Case {
    const char* name;
    size_t existing, line;
    bool rotated;
  };
  // With MaxSize at 100, 90 + 10 = 100 still fits and 90 + 11 = 101 rotates. A 150-byte line goes
  // into an empty file although it is over the limit, since rotating would only leave an empty
  // backup.
  for (auto c : {Case{"fits exactly", 90, 10, false}, Case{"one byte over", 90, 11, true},
                 Case{"an empty file is never rotated", 0, 150, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    WriteFile(path_, std::string(c.existing, 'o'));
    auto w = open({.MaxSize = 100});
    std::string line(c.line - 1, 'n');
    line += '\n';
    write(*w, line);
    std::string backup = path_ + ".20261215.1000";
    if (c.rotated) {
      EXPECT_EQ(names(), (std::set<std::string>{"agg.log", "agg.log.20261215.1000"}));
      EXPECT_EQ(ReadFile(backup), std::string(c.existing, 'o'));
      EXPECT_EQ(ReadFile(path_), line);
    } else {
      EXPECT_EQ(names(), std::set<std::string>{"agg.log"});
      EXPECT_EQ(ReadFile(path_), std::string(c.existing, 'o') + line);
    }
  }
}

TEST_F(LogFile, PrunesTheOldestMatchingBackupsOnly) {
  const std::set<std::string> others = {
      "agg.log.20261215.0904.x",           // non-numeric suffix
      "agg.log.20261215.09041",            // glob-like but not the pattern
      "agg.log.2026121.0900",              // seven-digit date
      "agg.log.old",                       //
      "agg.log.20261215.0905.99999999999", // index too large to read
      "other.log.20261215.0800",           // another log's backup
  };
  const std::set<std::string> backups = {"agg.log.20261214.2359", "agg.log.20261215.0901",
                                         "agg.log.20261215.0902.1", "agg.log.20261215.0903"};
  for (const auto& n : others) WriteFile(dir_ / n, "keep");
  for (const auto& n : backups) WriteFile(dir_ / n, n);
  WriteFile(path_, "current");

  auto w = open({.MaxSize = 10, .MaxBackups = 3});
  // Newest first, as pairs of stamp and index; a name without an index counts as 0.
  EXPECT_EQ(w->backups(), (backupInfoSlice{{"20261215.0903", 0},
                                           {"20261215.0902", 1},
                                           {"20261215.0901", 0},
                                           {"20261214.2359", 0}}));
  // 7 + 5 = 12 bytes would pass 10, so this write rotates. That makes five backups, and keeping
  // three drops 20261215.0901 and 20261214.2359.
  write(*w, "next\n");

  std::set<std::string> want = others;
  want.insert({"agg.log", "agg.log.20261215.0902.1", "agg.log.20261215.0903", "agg.log.20261215.1000"});
  EXPECT_EQ(names(), want);
  EXPECT_EQ(ReadFile(path_ + ".20261215.1000"), "current");
  EXPECT_EQ(ReadFile(path_ + ".20261215.0903"), "agg.log.20261215.0903");
}

TEST_F(LogFile, NumbersBackupsWithinAMinuteAndAcrossRestarts) {
  auto line = [](int i) { return Sprintf("line-%02d\n", i); };  // 8 bytes
  {
    auto w = open({.MaxSize = 10});
    for (int i = 0; i < 4; i++) write(*w, line(i));  // the first fills, each next rotates
  }
  EXPECT_EQ(names(), (std::set<std::string>{"agg.log", "agg.log.20261215.1000", "agg.log.20261215.1000.1",
                                            "agg.log.20261215.1000.2"}));
  EXPECT_EQ(ReadFile(path_ + ".20261215.1000.2"), line(2));

  // After a restart numbering continues from the newest on disk (ordered by
  // number, not as text).
  WriteFile(path_ + ".20261215.1000.10", "stray");
  auto w = open({.MaxSize = 10});
  write(*w, line(4));
  EXPECT_EQ(ReadFile(path_ + ".20261215.1000.11"), line(3));
  clock_->StepWall(at(1));
  write(*w, line(5));
  EXPECT_EQ(ReadFile(path_ + ".20261215.1001"), line(4));

  // The clock set back to a minute that has backups: nothing is renamed over
  // them, the new one goes after the newest of that minute.
  clock_->StepWall(at(0));
  write(*w, line(6));
  EXPECT_EQ(ReadFile(path_ + ".20261215.1000"), line(0));
  EXPECT_EQ(ReadFile(path_ + ".20261215.1000.12"), line(5));
  EXPECT_EQ(ReadFile(path_), line(6));
}

TEST_F(LogFile, FollowsTheFileWhenMovedAwayOrReplaced) {
  auto w = open({});
  write(*w, "a\n");
  std::filesystem::rename(path_, path_ + ".moved");
  // The open descriptor still points at the renamed file, so the writer has to notice that path_
  // no longer names it and create a new one.
  write(*w, "b\n");
  EXPECT_EQ(ReadFile(path_ + ".moved"), "a\n");
  EXPECT_EQ(ReadFile(path_), "b\n");

  std::filesystem::remove(path_);
  WriteFile(path_, "x\n");
  // The replacement is opened for append, so its own content stays in front.
  write(*w, "c\n");
  EXPECT_EQ(ReadFile(path_), "x\nc\n");

  // A failed reopen is returned; the next write tries again.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(w->Write("lost\n").has_value());
  std::filesystem::remove(path_);
  // The failed line was not kept for later: only this one reaches the new file.
  write(*w, "d\n");
  EXPECT_EQ(ReadFile(path_), "d\n");
}

TEST(LogFileDeathTest, CapturedOutputLandsInTheCurrentFileAndCounts) {
  TempDir dir;
  std::string path = dir / "agg.log";
  // The child's descriptors 1 and 2 are redirected; it reports by its status.
  EXPECT_EXIT(
      {
        auto w = LogFileWriter::New(path, {.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true},
                                    std::make_shared<testkit::FakeClock>(at(0)));
        if (!w) _exit(2);
        (void)!::write(2, "err1\n", 5);
        (void)!::write(1, "out1\n", 5);
        if (!(*w)->Write("line-1234\n")) _exit(3);  // 10 + 10 fits
        if (!(*w)->Write("x\n")) _exit(4);          // 20 + 2 rotates
        (void)!::write(2, "err2\n", 5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The raw writes bypass the writer yet count: 5 + 5 bytes are in the file before the 10-byte
  // line, which brings it to exactly 20.
  EXPECT_EQ(ReadFile(path + ".20261215.1000"), "err1\nout1\nline-1234\n");
  // err2 was written after the rotation, so descriptor 2 must have been moved to the new file;
  // otherwise it would end up in the backup.
  EXPECT_EQ(ReadFile(path), "x\nerr2\n");
}

TEST(UseLogfile, KeepsHeaderFlagsAndLeavesDestinationOnError) {
  TempDir dir;
  auto capture = std::make_shared<testkit::CaptureSink>();
  SetOutput(capture, false);
  ASSERT_FALSE(UseLogfile(dir / "missing/agg.log").ok());
  Printf("still here");
  EXPECT_EQ(capture->Take(), "[INFO] pid[" + testkit::Pid() + "] still here\n");

  ASSERT_EQ(UseLogfile(dir / "agg.log"), OkStatus());
  Printf("to file");
  ResetOutput();
  // The date is still missing, so switching to the file kept the setting made with SetOutput.
  EXPECT_EQ(ReadFile(dir / "agg.log"), "[INFO] pid[" + testkit::Pid() + "] to file\n");
  EXPECT_EQ(capture->Take(), "");
}

// Lines from many threads through rotation: none lost, none torn, no file
// past MaxSize.
TEST(UseLogfile, ConcurrentLinesSurviveRotation) {
  TempDir dir;
  std::string path = dir / "agg.log";
  constexpr int kThreads = 4, kLines = 300;
  ASSERT_EQ(UseLogfile(path, {.MaxSize = 4096}), OkStatus());
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; i++) Printf("thread %d line %d", t, i);
    });
  }
  for (auto& t : ts) t.join();
  ResetOutput();

  std::string all;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_LE(std::filesystem::file_size(e.path()), 4096u);
    all += ReadFile(e.path());
    files++;
  }
  // 1200 lines of at least 30 bytes make 36000 bytes, which need nine files or more at 4096 each.
  EXPECT_GT(files, 5);
  std::set<std::string> seen;
  std::regex lineRe(testkit::kDate + R"(\[INFO\] pid\[\d+\] (thread \d+ line \d+))");
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, lineRe)) << l;
    // The thread and line numbers make each text unique, so a lost line leaves the set short of 4
    // * 300 = 1200.
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace rdz::log
