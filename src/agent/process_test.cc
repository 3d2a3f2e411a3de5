#include "agent/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  ASSERT_FALSE(LockProcess(dir, "ru-dedezorude_42"));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  ASSERT_EQ(stat((dir + "/ru-dedezorude_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  auto [code, err] = runHelper(dir, "ru-dedezorude_42");
  EXPECT_EQ(code, 5);
  EXPECT_NE(err.find("temporarily unavailable"), std::string::npos) << err;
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
  EXPECT_FALSE(LockFile_NoBlock(a));
  auto err = LockFile_NoBlock(b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "Resource temporarily unavailable");
  EXPECT_TRUE(LockFile_NoBlock(-1));
  close(a);
  EXPECT_FALSE(LockFile_NoBlock(b));  // released with the first file
  close(b);
}

TEST(ProcessLockTest, UnopenableFileIsReturned) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/taken");
  auto err = LockProcess(tmp.path(), "taken");  // a directory cannot be opened this way
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + tmp.path() + "/taken: Is a directory");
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
