/*
 * Tests the system log client against a small Unix socket server in the same process, and once
 * against a real rsyslogd. With the small server, sends and reads happen on one thread: the kernel
 * queues the datagram, or the connection with its bytes, until the test reads it. Tests that go
 * through UseSyslog change the process-wide logger, which the fixture puts back after each test.
 * Time stamps are matched by pattern, except where a test passes a fixed time to Frame.
 */
#include "log/syslog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

extern char** environ;

namespace rdz::log {
namespace {

using testkit::Pid;

using testkit::ReadFile;
using testkit::TempDir;

// The day is two characters wide, padded with a space, as in "Mar  5".
const std::string kStamp = R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d)";

// A Unix socket bound at `path` that the test reads from.
class Server {
 public:
  Server(const std::string& path, int type, bool listening = true) : path_(path) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // A stream socket that is bound but not listening refuses connections, which one test needs.
    if (type == SOCK_STREAM && listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // A message that never comes gives an empty string after five seconds, not a hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Server() { Close(); }
  // Takes the name away too: bind fails on a path that still exists, so a second Server could not
  // use it.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  // One datagram, or what one read of an accepted stream gives.
  std::string Recv() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Works after the client has written, because the connection waits in the listen queue with its
  // data.
  std::string AcceptAndRead() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return {};
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ::close(c);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class Syslog : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetOutput();
    SetLevel(kInfo);
  }
  TempDir dir_;
  std::string sock_ = dir_ / "log.sock";
};

TEST_F(Syslog, SendsFramedLinesWithoutDateAndKeepsSourceFlag) {
  Server srv(sock_, SOCK_DGRAM);
  ASSERT_EQ(UseSyslog("rdz-test", sock_), OkStatus());
  const std::string head = "<6>" + kStamp + " rdz-test\\[" + Pid() + "\\]: ";

  Printf("hello %d", 5);
  std::string got = srv.Recv();
  EXPECT_TRUE(std::regex_match(got, std::regex(head + R"(\[INFO\] pid\[)" + Pid() + R"(\] hello 5\n)"))) << got;

  SetLevel(kSource);
  // The warning has to stay on the very next line, as its number is expected in the output.
  int line = __LINE__ + 1;
  Warnln("w", 1);
  got = srv.Recv();
  EXPECT_TRUE(std::regex_match(
      got, std::regex(head + "syslog_test\\.cc:" + std::to_string(line) + R"(: \[WARN\] pid\[\d+\] w 1\n)")))
      << got;
}

TEST_F(Syslog, FrameStampIsLocalTimeWithPaddedDay) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Server srv(sock_, SOCK_DGRAM);
  // The server is there only to let Dial succeed; Frame sends nothing.
  auto w = SyslogWriter::Dial("tag", sock_);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->Frame("m", 1772694489), "<6>Mar  5 07:08:09 tag[" + Pid() + "]: m\n");
  // The message's own newline is not doubled.
  EXPECT_EQ((*w)->Frame("m\n", 1797328830), "<6>Dec 15 10:00:30 tag[" + Pid() + "]: m\n");
}

TEST_F(Syslog, FallsBackToAStreamSocket) {
  Server srv(sock_, SOCK_STREAM);
  auto w = SyslogWriter::Dial("tag", sock_);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_TRUE((*w)->IsStream());
  ASSERT_EQ((*w)->WriteLine("over a stream\n"), OkStatus());
  EXPECT_TRUE(std::regex_match(srv.AcceptAndRead(), std::regex("<6>" + kStamp + R"( tag\[\d+\]: over a stream\n)")));
}

TEST_F(Syslog, ReportsWhyItCannotConnectAndKeepsTheDestination) {
  auto capture = std::make_shared<testkit::CaptureSink>();
  SetOutput(capture, true);
  auto err = UseSyslog("tag", sock_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "connect to system log " + sock_ + ": No such file or directory");

  Server stale(sock_, SOCK_DGRAM);
  stale.Close();
  Server notListening(sock_, SOCK_STREAM, false);
  // The datagram attempt fails with EPROTOTYPE on a stream socket, so the error of the stream
  // attempt is the one expected.
  err = UseSyslog("tag", sock_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message(), "connect to system log " + sock_ + ": Connection refused");

  Printf("still to the old destination");
  EXPECT_NE(capture->Take().find("still to the old destination"), std::string::npos);
}

TEST_F(Syslog, ReconnectsOnceWhenTheDaemonRestarted) {
  auto srv = std::make_unique<Server>(sock_, SOCK_DGRAM);
  auto w = SyslogWriter::Dial("tag", sock_);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ((*w)->WriteLine("one\n"), OkStatus());
  EXPECT_NE(srv->Recv().find("one"), std::string::npos);

  srv = nullptr;  // the daemon goes away ...
  // The send fails, and so does the reconnect, because the socket's name is gone. The writer is
  // left without a connection.
  EXPECT_FALSE((*w)->WriteLine("lost\n").ok());
  srv = std::make_unique<Server>(sock_, SOCK_DGRAM);  // ... and comes back
  ASSERT_EQ((*w)->WriteLine("two\n"), OkStatus());
  // The first message read is "two", so the failed line was not queued.
  EXPECT_NE(srv->Recv().find("two"), std::string::npos);
}

// Against a real rsyslogd listening on a socket in the test's directory.
TEST_F(Syslog, RealDaemonReceivesTheLines) {
  const std::string rsyslogd = "/usr/sbin/rsyslogd";
  if (::access(rsyslogd.c_str(), X_OK) != 0) GTEST_SKIP() << "rsyslogd missing; run scripts/deps";
  const std::string conf = dir_ / "rsyslog.conf", out = dir_ / "out.log";
  testkit::WriteFile(conf, "global(workDirectory=\"" + dir_.path() + "\")\n" +
                               "module(load=\"imuxsock\" SysSock.Use=\"off\")\n" +
                               "input(type=\"imuxsock\" Socket=\"" + sock_ + "\")\n" +
                               "template(name=\"raw\" type=\"string\" string=\"%pri%|%syslogtag%|%msg%\\n\")\n" +
                               "*.* action(type=\"omfile\" file=\"" + out + "\" template=\"raw\")\n");

  // -n keeps the daemon in the foreground, so that the spawned pid stays the right one to signal.
  std::vector<std::string> args = {rsyslogd, "-n", "-iNONE", "-f", conf};
  std::vector<char*> argv;
  // These point into args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "rsyslogd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, rsyslogd.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  // A failed assertion returns from the test, so the daemon is stopped by a destructor. The check
  // of rc has to come first: kill with a pid of -1 signals every process it may.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  auto waitFor = [](const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(sock_); })) << ReadFile(dir_ / "rsyslogd.out");

  ASSERT_EQ(UseSyslog("rdz-test", sock_), OkStatus());
  Printf("first %d", 1);
  Warnf("second");
  // The leading 6 is the priority sent, and the space after the second bar is the one that follows
  // the colon in the frame. The whole file is compared, so an extra line would fail too.
  const std::string want = "6|rdz-test[" + Pid() + "]:| [INFO] pid[" + Pid() + "] first 1\n" +  //
                           "6|rdz-test[" + Pid() + "]:| [WARN] pid[" + Pid() + "] second\n";
  EXPECT_TRUE(waitFor([&] { return ReadFile(out) == want; })) << "got: " << ReadFile(out);
}

}  // namespace
}  // namespace rdz::log
