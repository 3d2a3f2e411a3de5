#include "agent/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "log/log.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

extern char** environ;

namespace rdz::agent {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

// Runs the helper as a real second process; returns its exit status and
// what it wrote to standard error.
std::pair<int, std::string> runHelper(const std::string& dir, const std::string& name) {
  std::string errPath = dir + "/.helper-stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string prog = LOCK_HELPER;
  char* argv[] = {prog.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(name.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(errPath);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(ProcessLockTest, SecondProcessFailsAtOnce) {
  TempDir tmp;
  std::string dir = tmp.path() + "/lock/norrith";  // parents are created
  ASSERT_TRUE(LockProcess(dir, "ru-dedezorude_42").ok());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  ASSERT_EQ(stat((dir + "/ru-dedezorude_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // Another instance is the one reason that needs no explaining.
  auto [code, err] = runHelper(dir, "ru-dedezorude_42");
  EXPECT_EQ(code, 5);
  EXPECT_EQ(err, "another instance appears to be running\n");
  // Another host id is another lock.
  EXPECT_EQ(runHelper(dir, "ru-dedezorude_43").first, 0);
}

TEST(ProcessLockTest, LockFileNoBlockRefusesASecondOpenFile) {
  TempDir tmp;
  std::string path = tmp.path() + "/f";
  int a = open(path.c_str(), O_RDONLY | O_CREAT, 0400);
  int b = open(path.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(LockFile_NoBlock(a).ok());
  auto err = LockFile_NoBlock(b);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "Resource temporarily unavailable");
  EXPECT_EQ(err->kind(), ErrorKind::kBusy);
  EXPECT_FALSE(LockFile_NoBlock(-1).ok());
  close(a);
  EXPECT_TRUE(LockFile_NoBlock(b).ok());  // released with the first file
  close(b);
}

TEST(ProcessLockTest, UnopenableFileIsReturned) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/taken");
  auto err = LockProcess(tmp.path(), "taken");  // a directory cannot be opened this way
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "open " + tmp.path() + "/taken: Is a directory");
}

// What may sit at the lock path besides a file: none of it is followed,
// created through, waited on or locked, and the second process says why
// before the usual line.
TEST(ProcessLockTest, OnlyARegularFileIsLocked) {
  TempDir tmp;
  std::string dir = tmp.path() + "/lock";
  fs::create_directory(dir);
  std::string target = tmp.path() + "/target";
  fs::create_symlink(target, dir + "/dangling");
  std::ofstream(tmp.path() + "/existing") << "x";
  fs::create_symlink(tmp.path() + "/existing", dir + "/link");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string reason;
  };
  for (const Case& c : {Case{"dangling", "Too many levels of symbolic links"},
                        Case{"link", "Too many levels of symbolic links"}, Case{"fifo", "not a regular file"}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    // Run in a thread so that an open that waits on the FIFO fails the test
    // instead of hanging it: opening the FIFO's other end releases it.
    auto result = std::async(std::launch::async, [&] { return LockProcess(dir, c.name); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waited";
      int w = open(path.c_str(), O_WRONLY);
      if (w >= 0) close(w);
    }
    auto err = result.get();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err->message(), "open " + path + ": " + c.reason);
    EXPECT_NE(err->kind(), ErrorKind::kBusy);

    auto [code, out] = runHelper(dir, c.name);
    EXPECT_EQ(code, 5);
    EXPECT_THAT(out, testing::HasSubstr("[WARN] "));
    EXPECT_THAT(out, testing::EndsWith(" can't take the process lock: open " + path + ": " + c.reason +
                                       "\nanother instance appears to be running\n"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was created";
  int existing = open((tmp.path() + "/existing").c_str(), O_RDONLY);
  EXPECT_TRUE(LockFile_NoBlock(existing).ok()) << "the link's target was locked";
  close(existing);
}

TEST(ProcessLockDeathTest, UncreatableDirectoryIsFatal) {
  // The forked child sees the same temporary directory as this test.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir tmp;
  std::ofstream(tmp.path() + "/file") << "x";
  std::string dir = tmp.path() + "/file/sub";
  EXPECT_EXIT(LockProcess(dir, "n"), testing::ExitedWithCode(1),
              "\\[FATAL\\] .*error creating locking directory \\(" + dir + "\\): mkdir " + tmp.path() + "/file: Not a directory");
}

TEST(SupervisorTest, OnlyANonEmptyVariableCounts) {
  unsetenv("__NR_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__NR_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__NR_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__NR_SUPERVISOR");
}


TEST(SupervisorDeathTest, OnlyTheFirstCallLogs) {
  // A fresh process, so that this really is its first call; it exits 0 when
  // it logged exactly the one DEBUG line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testkit::LogCapture capture(log::kDebug);
        setenv("__NR_SUPERVISOR", "yes", 1);
        IsSupervisorChild();
        unsetenv("__NR_SUPERVISOR");
        IsSupervisorChild();
        const auto lines = capture.Lines();
        bool ok = lines.size() == 1 && lines[0].starts_with("[DEBUG] ") && lines[0].ends_with(" IsSupervisorChild true");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rdz::agent
