/*
 * Checks the label text, the deadline renewal, the counting and the failure messages of dialing.
 * The wrapper tests put a recording connection underneath and step a fake uptime counter by hand,
 * so they need no network and no waiting; the Dial tests use real loopback sockets. The open and
 * opened counters belong to the whole process, so tests compare them with values read beforehand
 * rather than with fixed numbers. Log lines are captured to prove that each event is reported the
 * expected number of times.
 */
#include "net/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testkit/log_testing.h"
#include "testkit/net_testing.h"

namespace rdz::net {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::RawServer;

std::atomic<uint32_t> gFakeUptime{1};
// A free function over a global, because UptimeFunc is a plain function pointer and cannot carry
// captured state.
uint32_t fakeUptime() { return gFakeUptime.load(); }

// Sets the fake uptime counter that tests hand to the wrapper.
struct UptimeGuard {
  // Nothing is restored at the end of the scope, so a test that uses fakeUptime must set its own
  // starting value.
  explicit UptimeGuard(uint32_t start) { gFakeUptime = start; }
};

// Records what the wrapper does to the connection below it; reads fail with
// a time-out when `timeouts` is set, else return "x".
class RecordingConn final : public Conn {
 public:
  // Ignores the size and stores one byte, so the buffer must hold at least one.
  Result<size_t> Read(char* buf, size_t) override {
    if (timeouts) return Err("read tcp a->b: i/o timeout", ErrorKind::kTimeout);
    buf[0] = 'x';
    return 1;
  }
  Result<size_t> Write(const char*, size_t n) override {
    if (timeouts) return Err("write tcp a->b: i/o timeout", ErrorKind::kTimeout);
    return n;
  }
  Status Close() override {
    ++closes;
    return OkStatus();
  }
  std::string LocalAddr() const override { return "a"; }
  std::string RemoteAddr() const override { return "b"; }
  Status SetDeadline(Deadline) override { return OkStatus(); }
  Status SetReadDeadline(Deadline) override {
    ++readDeadlines;
    return OkStatus();
  }
  Status SetWriteDeadline(Deadline) override {
    ++writeDeadlines;
    return OkStatus();
  }
  bool timeouts = false;
  int closes = 0, readDeadlines = 0, writeDeadlines = 0;
};

TEST(ConnLabel, Format) {
  // ConnLabel formats local time, so the zone is pinned to make the stamps predictable. tzset
  // makes the C library take up the new value; the setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t t = 1797316631;  // 2026-12-15 06:37:11 UTC
  struct Case {
    int64_t nanos;
    const char* stamp;
  };
  // The cases cover the edges of the fraction: 50 ms keeps its leading zero as ".05", 500 ms loses
  // its trailing one, 999999999 ns is cut to ".99" instead of carrying into the next second, and
  // 9999999 ns falls short of a hundredth and shows nothing.
  const Case cases[] = {{0, "20261215063711"},
                        {250000000, "20261215063711.25"},
                        {50000000, "20261215063711.05"},
                        {500000000, "20261215063711.5"},
                        {999999999, "20261215063711.99"},
                        {9999999, "20261215063711"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConnLabel(7, t, c.nanos, "h:443", 30s), std::string("{conn:7 (") + c.stamp + ") addr:h:443 tout:30s}");
  }
  EXPECT_EQ(ConnLabel(1, t, 0, "h:1", 1500ms), "{conn:1 (20261215063711) addr:h:1 tout:1.5s}");
}

TEST(ToConn, RenewsDeadlinesOncePerUptimeSecond) {
  UptimeGuard up(0);
  auto raw = std::make_unique<RecordingConn>();
  // Borrowed pointer: the wrapper owns the connection, so `rec` is valid only while `c` lives.
  RecordingConn* rec = raw.get();
  auto c = WrapWithTimeouts(std::move(raw), "{l}", 30s, &fakeUptime);
  char b[4];
  // The first second of the process: the stored uptimes start at 0, so no
  // deadline is set yet.
  ASSERT_TRUE(c->Read(b, 4));
  ASSERT_TRUE(c->Write("x", 1));
  EXPECT_EQ(rec->readDeadlines, 0);
  EXPECT_EQ(rec->writeDeadlines, 0);
  gFakeUptime = 1;
  // Three rounds within one uptime second must renew each deadline once, not three times.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Read(b, 4));
    ASSERT_TRUE(c->Write("x", 1));
  }
  EXPECT_EQ(rec->readDeadlines, 1);
  EXPECT_EQ(rec->writeDeadlines, 1);
  gFakeUptime = 2;
  // Only a read happens in second 2, so the write count must stay at 1: the two directions
  // remember their last renewal separately.
  ASSERT_TRUE(c->Read(b, 4));
  EXPECT_EQ(rec->readDeadlines, 2);
  EXPECT_EQ(rec->writeDeadlines, 1);
  // Deadlines from outside are ignored.
  EXPECT_TRUE(c->SetDeadline(Clock::now()).ok());
  EXPECT_EQ(rec->readDeadlines, 2);
}

TEST(ToConn, TimeoutClosesOnceAndCountsOnce) {
  LogCapture logs;
  auto raw = std::make_unique<RecordingConn>();
  RecordingConn* rec = raw.get();
  rec->timeouts = true;
  // Count it as open, as Dial would.
  auto c = WrapWithTimeouts(std::move(raw), "{lbl}", 30s);
  // Wrapping directly does not raise the open count, so the close takes it to one below this
  // value. The arithmetic is unsigned on both sides, so the comparison holds even from 0, where
  // both wrap to 4294967295.
  uint32_t before = OpenConnections();
  char b[4];
  auto r = c->Read(b, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(rec->closes, 1);
  EXPECT_EQ(OpenConnections(), before - 1);
  // The connection is already marked closed, so these further time-outs are logged but neither
  // close nor count again.
  EXPECT_FALSE(c->Write("x", 1));
  EXPECT_FALSE(c->Read(b, 4));
  EXPECT_EQ(OpenConnections(), before - 1);
  EXPECT_EQ(logs.Count("{lbl} read timeout, closing; " + std::to_string(before - 1) + " open"), 1);
  // The text "{lbl} read timeout" also begins the earlier "read timeout, closing" line; matching
  // the end of the line picks out the later one alone.
  auto endingWith = [&](std::string_view tail) {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l.ends_with(tail) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(endingWith("{lbl} write timeout"), 1);
  EXPECT_EQ(endingWith("{lbl} read timeout"), 1);
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(logs.Count("close;"), 0);  // already counted as closed
  EXPECT_EQ(OpenConnections(), before - 1);
}

TEST(Dial, WrapsOnlyWithReadWriteTimeout) {
  RawServer srv([](int fd) { testkit::ReadHead(fd); });
  LogCapture logs;
  // Baselines, since tests run earlier in this process may have moved the counters.
  uint32_t opened = OpenedConnections();
  uint32_t open = OpenConnections();

  auto plain = Dial(nullptr, "tcp", srv.addr(), 5s, 0s);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(OpenedConnections(), opened);
  (void)(*plain)->Close();
  EXPECT_EQ(logs.Count("dial;"), 0);
  EXPECT_EQ(logs.Count("close;"), 0);

  auto c = Dial(nullptr, "tcp", srv.addr(), 5s, 30s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(OpenedConnections(), opened + 1);
  EXPECT_EQ(OpenConnections(), open + 1);
  // The label takes its number from the opened count after the increment, hence the + 1.
  std::string label = "{conn:" + std::to_string(opened + 1) + " (";
  EXPECT_EQ(logs.Count(label), 1);
  EXPECT_EQ(logs.Count("addr:" + srv.addr() + " tout:30s} dial; " + std::to_string(open + 1) + " open"), 1);
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Close().ok());  // the second close reaches the socket, which says so
  EXPECT_EQ(logs.Count("} close; " + std::to_string(open) + " open"), 1);
  EXPECT_EQ(OpenConnections(), open);

  // A wrapped connection dropped without Close is closed and counted then.
  {
    auto d = Dial(nullptr, "tcp", srv.addr(), 5s, 30s);
    ASSERT_TRUE(d);
    EXPECT_EQ(OpenConnections(), open + 1);
  }
  EXPECT_EQ(OpenConnections(), open);
  // One line for `c`, whose second Close logged nothing, and one for `d`, written by its
  // destructor.
  EXPECT_EQ(logs.Count("close;"), 2);
}

TEST(Dial, ReadTimeoutOnSilentServer) {
  // The counter stays at 5, which differs from the wrapper's initial 0, so the first write and the
  // first read each set a 200 ms deadline that is never renewed. Starting at 0 would set none, and
  // the read could block without limit.
  UptimeGuard up(5);
  // Drains what the client sends and never answers, so the client's read can end only by its
  // deadline.
  RawServer srv([](int fd) {
    char b[64];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  LogCapture logs;
  auto c = Dial(nullptr, "tcp", srv.addr(), 5s, 200ms, &fakeUptime);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WriteAll(**c, "hello").ok());
  char b[8];
  auto r = (*c)->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
  EXPECT_EQ(logs.Count("read timeout, closing;"), 1);
}

// A listener whose accept queue is full, so that new connects hang.
class Blackhole {
 public:
  Blackhole() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one; getsockname then reads it back for
    // addr().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 0);
    // Connects until one fails, which is taken to mean that the queue is full; that costs about
    // 200 ms. If all eight succeed, full() stays false and the test is skipped.
    for (int i = 0; i < 8; ++i) {
      auto c = DialTcp(nullptr, "tcp", addr(), TcpOptions{200ms, 0s});
      if (!c) {
        full_ = true;
        break;
      }
      fillers_.push_back(std::move(*c));
    }
  }
  ~Blackhole() { ::close(fd_); }
  bool full() const { return full_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  bool full_ = false;
  // Held open so that the connections keep their places in the accept queue.
  std::vector<std::unique_ptr<Conn>> fillers_;
};

TEST(Dial, ConnectTimeoutAndCancel) {
  Blackhole hole;
  if (!hole.full()) GTEST_SKIP() << "this kernel accepts every connect; no way to make one hang";
  LogCapture logs;
  auto r = Dial(nullptr, "tcp", hole.addr(), 300ms, 0s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().message(), "dial tcp " + hole.addr() + ": i/o timeout");
  EXPECT_EQ(logs.Count("Dial(false, tcp, " + hole.addr() + ", 300ms, 0s) failed: dial tcp " + hole.addr() +
                       ": i/o timeout"),
            1);

  // The token fires after 100 ms, far inside the 30 s limit, so a prompt failure of kind kCanceled
  // can come only from the cancellation.
  CancelToken cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel(Error("stop"));
  });
  auto c = Dial(&cancel, "tcp", hole.addr(), 30s, 0s);
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(logs.Count("Dial(true, tcp, "), 1);
}

TEST(Dial, Refused) {
  int port = testkit::FreePort();
  auto r = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string(port), 1s, 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
  // A network name other than the TCP ones must be refused as an error.
  EXPECT_FALSE(Dial(nullptr, "udp", "127.0.0.1:1", 1s, 0s));
}

}  // namespace
}  // namespace rdz::net
