// The control socket against good and hostile clients, on real Unix sockets
// with a fake clock for the request time limit and the every-second call.
#include "control/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/chan.h"
#include "control/client.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::control {
namespace {

using namespace std::chrono_literals;

// A connected client socket; reads give up after ten seconds of real time
// (a bound for a failing test).
int connectTo(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

// Everything the server sends until it closes the connection.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

class ControlServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> open(std::function<void()> everySecond = nullptr) {
    ServerOptions o;
    o.path = path_;
    o.answer = [](std::string_view request) { return "answer to " + std::string(request); };
    o.everySecond = std::move(everySecond);
    o.clock = clock_;
    auto s = Server::Open(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  testkit::TempDir dir_;
  const std::string path_ = dir_ / "control.sock";
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(base::WallTime(1'765'792'800s));
};

TEST_F(ControlServerTest, AnswersOneRequestOnASocketOnlyItsOwnerCanUse) {
  std::ofstream(path_) << "left by an earlier run";
  auto srv = open();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto answer = Request(path_, "status", 10s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "answer to status");
  // A request ended by the end of the stream instead of a newline.
  int fd = connectTo(path_);
  sendAll(fd, "status\r");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "answer to status\r\n");
  ::close(fd);
  EXPECT_EQ(srv->counts().answered, 2u);

  srv->Close();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(Request(path_, "status", 10s).error().message(), "connect: No such file or directory");
}

TEST_F(ControlServerTest, RefusesADirectoryItCannotTrust) {
  struct Case {
    std::string dir;
    mode_t mode;  // 0: not made
    std::string error;
  };
  for (const Case& c :
       {Case{dir_ / "missing", 0, "No such file or directory"}, Case{dir_ / "open", 0777, "writable by others"}}) {
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(c.dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    }
    ServerOptions o;
    o.path = c.dir + "/control.sock";
    o.answer = [](std::string_view) { return std::string(); };
    o.clock = clock_;
    auto s = Server::Open(std::move(o));
    ASSERT_FALSE(s) << c.dir;
    EXPECT_EQ(s.error().message().rfind("control socket: cannot use dir for socket " + c.dir + "/control.sock : ", 0),
              0u)
        << s.error().message();
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/control.sock"));
  }
  // A sticky directory open to all (as /tmp) is fine.
  const std::string sticky = dir_ / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ServerOptions o;
  o.path = sticky + "/control.sock";
  o.answer = [](std::string_view) { return std::string(); };
  o.clock = clock_;
  EXPECT_TRUE(Server::Open(std::move(o)));
}

// A hundred idle connections, an oversized request and a slow one: the good
// client is answered at once; the oversized request is refused, the slow
// one at the time limit, and at most kMaxConnections are held.
TEST_F(ControlServerTest, HostileClientsDoNotHoldUpAGoodOne) {
  auto srv = open();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(path_));

  int big = connectTo(path_);
  sendAll(big, std::string(kMaxRequestBytes + 1, 'x'));
  EXPECT_EQ(readAll(big), std::string(kTooLargeAnswer) + "\n");
  ::close(big);

  int slow = connectTo(path_);
  sendAll(slow, "sta");

  auto answer = Request(path_, "status", 10s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "answer to status");

  // The oldest idle connections were closed to make room.
  EXPECT_EQ(readAll(idle.front()), "");
  const Server::Counts c = srv->counts();
  EXPECT_EQ(c.tooLarge, 1u);
  EXPECT_GE(c.evicted, 100u - kMaxConnections);

  // The slow request is refused once its time is up, and so are the idle
  // connections still held.
  clock_->Advance(kRequestTimeLimit);
  EXPECT_EQ(readAll(slow), std::string(kTooSlowAnswer) + "\n");
  EXPECT_EQ(readAll(idle.back()), std::string(kTooSlowAnswer) + "\n");
  ::close(slow);
  for (int fd : idle) ::close(fd);
  EXPECT_GE(srv->counts().tooSlow, 2u);
  EXPECT_EQ(srv->counts().answered, 1u);
}

TEST_F(ControlServerTest, CallsEverySecondOnTheClock) {
  Chan<std::monostate> calls(10);
  auto srv = open([&] { calls.TrySend(std::monostate{}); });
  for (int i = 0; i < 3; ++i) {
    clock_->AwaitTimers(1);
    clock_->Advance(1s);
    ASSERT_TRUE(calls.Recv());
  }
  EXPECT_EQ(calls.Size(), 0u);
}

}  // namespace
}  // namespace rdz::control
