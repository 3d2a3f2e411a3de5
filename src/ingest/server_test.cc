#include "ingest/server.h"

#include <limits>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/panic.h"
#include "ingest/binary.h"
#include "testkit/chan_testing.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/temp_dir_testing.h"

// The attacker of UnixServer.ModeIsNotSetThroughALink: while set, a chmod of
// this path first replaces the file there by a link to chmodVictim, as a
// local user who won the race between bind and a chmod by path would.
std::string chmodSwapPath, chmodVictim;

extern "C" int chmod(const char* path, mode_t mode) {
  if (!chmodSwapPath.empty() && chmodSwapPath == path) {
    ::unlink(path);
    if (::symlink(chmodVictim.c_str(), path) != 0) std::abort();
  }
  return ::fchmodat(AT_FDCWD, path, mode, 0);
}

namespace rdz::ingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telemetry::Batch;
using telemetry::Observation;

std::optional<Batch> recvWithin(Incoming& ch, std::chrono::milliseconds d = 5000ms) {
  std::optional<Batch> out;
  if (SelectUntil(std::chrono::steady_clock::now() + d, OnRecv(ch, out)) < 0) return std::nullopt;
  return out;
}

// A connected UDP client socket.
class UDPClient {
 public:
  explicit UDPClient(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~UDPClient() { close(fd_); }
  void Send(const std::string& d) { EXPECT_EQ(send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }

 private:
  int fd_;
};

int connectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  return fd;
}

// Whether the server ends the connection within 5 s (the peer reads EOF).
bool endedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  char c;
  return read(fd, &c, 1) == 0;
}

// MSG_NOSIGNAL: a peer that closed turns into a failed assertion, not SIGPIPE.
void writeAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())) << std::strerror(errno);
}

std::string binMsg(uint64_t host, telemetry::Ts ts, std::vector<Observation> obs) {
  std::string out;
  EXPECT_TRUE(EncodeObservationsBin(host, ts, obs, out).ok());
  return out;
}

// Runs a receive operation on its own thread; Close of the server ends it.
struct Receiver {
  template <class F>
  explicit Receiver(F f) : t(std::move(f)) {}
  ~Receiver() {
    if (t.joinable()) t.join();
  }
  std::thread t;
};

TEST(UDPServer, TextDatagrams) {
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(1600000042)));
  auto srv = UDPServer("udp", "127.0.0.1:0", clock);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveMessages(in, &logger); });
  UDPClient c((*srv)->Addr());

  c.Send("a 1 g\n\nb 2 g\nbad\n");
  auto b = recvWithin(in);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].Name, "a");
  EXPECT_EQ((*b)[1].Name, "b");
  EXPECT_EQ((*b)[1].Value, 2);
  EXPECT_EQ((*b)[0].Timestamp, 1600000042u);
  EXPECT_EQ((*b)[1].Timestamp, 1600000042u);
  EXPECT_EQ(logger.Lines(), std::vector<std::string>{"unable to decode line: not enough fields"});

  // No line decodes: still an empty batch.
  c.Send("bad\n\n1x 2\n");
  b = recvWithin(in);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->empty());

  // The last line needs no line feed; an empty datagram yields nothing.
  c.Send("");
  c.Send("42 x 5 c");
  b = recvWithin(in);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Host, 42u);

  // A datagram longer than the buffer is cut to its first 4064 bytes.
  std::string big;
  const std::string line = "m.0123456789 1 c\n";  // 17 bytes
  while (big.size() + line.size() <= kTextBufferSize) big += line;
  size_t whole = big.size() / line.size();
  big += "cut.here 1 c\n" + std::string(100, 'x');
  c.Send(big);
  b = recvWithin(in);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), whole);

  EXPECT_TRUE((*srv)->Close().ok());
  r.t.join();
  EXPECT_EQ(logger.Count("error reading:"), 0);
  EXPECT_TRUE((*srv)->Close().ok());  // second Close is harmless
}

TEST(UDPServer, BinaryDatagrams) {
  auto srv = NewServer("udp4", "127.0.0.1:0");
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });
  UDPClient c((*srv)->Addr());

  c.Send("not a message at all");
  c.Send(binMsg(9, 1600000000, {{0, "a.b", 1.5, 'c', 0, 0}, {0, "x", 2, 'g', 0, 0}}));
  auto b = recvWithin(in);  // the bad datagram put nothing on the queue
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].Host, 9u);
  EXPECT_EQ((*b)[0].Timestamp, 1600000000u);  // the header's time, not the clock's
  EXPECT_EQ((*b)[1].Name, "x");
  EXPECT_EQ(logger.Lines(),
            std::vector<std::string>{
                "ReceiveGobMessages: header specifies payload size 28271 but payload is 20 bytes, corrupt data!"});

  EXPECT_TRUE((*srv)->Close().ok());
  r.t.join();
  EXPECT_EQ(logger.Count("error reading binary sample:"), 0);
  EXPECT_EQ(in.Size(), 0u);
  // Receiving on a closed listener returns at once.
  (*srv)->ReceiveGobMessages(in, nullptr);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Waits for the batch of `good`, sent after a run of bad input, so that the
// listener has dealt with all of the bad input.
void awaitGood(Incoming& in) {
  for (;;) {
    auto b = recvWithin(in);
    ASSERT_TRUE(b.has_value());
    if (!b->empty()) return;  // the text listener queues empty batches too
  }
}

TEST(UDPServer, BadInputIsLoggedOncePerSecondAndEscaped) {
  struct Case {
    bool text;
    std::string bad;   // one datagram of bad input
    int perDatagram;   // log-worthy failures in it
    std::string line;  // the log line of one failure
  } cases[] = {
      {true, repeat("bad\x1b[2K\xff 1 g\n", 100), 100,
       "unable to decode line: field isn't a legal metric name: bad\\x1b[2K\\xff"},
      {false, binMsg(1, 1, {{0, "a", 1, '\n', 0, 0}}), 1, "ReceiveGobMessages: Invalid metric type received: \\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1600000000s));
    auto srv = UDPServer("udp", "127.0.0.1:0", clock);
    ASSERT_TRUE(srv.has_value());
    Incoming in(kIncomingCapacity);
    testkit::RecordingLogger logger;
    Receiver r([&] {
      if (c.text) {
        (*srv)->ReceiveMessages(in, &logger);
      } else {
        (*srv)->ReceiveGobMessages(in, &logger);
      }
    });
    UDPClient client((*srv)->Addr());
    const std::string good = c.text ? "a 1 g" : binMsg(1, 1, {{0, "a", 1, 'g', 0, 0}});
    const int datagrams = 100 / c.perDatagram;
    for (int i = 0; i < datagrams; ++i) client.Send(c.bad);
    client.Send(good);
    awaitGood(in);
    EXPECT_EQ(logger.Lines(), std::vector<std::string>{c.line});

    clock->Advance(999ms);
    client.Send(c.bad);
    client.Send(good);
    awaitGood(in);
    EXPECT_EQ(logger.Lines().size(), 1u);
    clock->Advance(1ms);
    client.Send(c.bad);
    client.Send(good);
    awaitGood(in);
    EXPECT_EQ(logger.Lines(), (std::vector<std::string>{c.line, c.line + Sprintf(" (%d similar messages suppressed)",
                                                                                 100 + c.perDatagram - 1)}));
    // Each failure is counted, logged or not.
    EXPECT_EQ((*srv)->Losses().badInput, static_cast<uint64_t>(100 + 2 * c.perDatagram));
    EXPECT_TRUE((*srv)->Close().ok());
  }
}

TEST(UDPServer, CloseWithConsumerThatNeverReads) {
  // The queue is full before the receiver starts; both datagrams wait in the
  // socket, so the receiver takes them in one read, into one batch, and
  // waits to hand it over. Close ends that wait: the batch is dropped.
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    auto srv = UDPServer("udp", "127.0.0.1:0");
    ASSERT_TRUE(srv.has_value());
    Incoming in(1);
    ASSERT_TRUE(in.TrySend(Batch{}));
    UDPClient c((*srv)->Addr());
    const std::string msg = text ? "a 1 g" : binMsg(1, 100, {{0, "a", 1, 'g', 0, 0}});
    c.Send(msg);
    c.Send(msg);
    Receiver r([&] {
      if (text) {
        (*srv)->ReceiveMessages(in, nullptr);
      } else {
        (*srv)->ReceiveGobMessages(in, nullptr);
      }
    });
    testkit::WaitForWaiters(in);  // the receiver waits to hand over the second
    EXPECT_TRUE((*srv)->Close().ok());
    r.t.join();
    EXPECT_EQ(in.Size(), 1u);
  }
}

// A text datagram longer than the receive buffer arrives cut: its lines past
// the cut are lost, and that is counted and reported at WARN, at most once
// a minute with the counts of the whole minute.
TEST(UDPServer, CutDatagramsAreCountedAndReportedOnceAMinute) {
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1600000000s));
  auto srv = UDPServer("udp", "127.0.0.1:0", clock);
  ASSERT_TRUE(srv.has_value());
  const std::string addr = (*srv)->Addr();
  testkit::LogCapture cap;
  Incoming in(16);
  Receiver r([&] { (*srv)->ReceiveMessages(in, nullptr); });
  UDPClient c(addr);
  std::string longDgram;
  while (longDgram.size() < kTextBufferSize + 100) longDgram += "x 1 g\n";
  const size_t kept = kTextBufferSize / 6;  // whole lines before the cut

  auto receiveOne = [&](const std::string& d, size_t want) {
    c.Send(d);
    auto b = recvWithin(in);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), want);
  };
  receiveOne(longDgram, kept);
  const std::string report = " datagrams dropped by the kernel, 0 dropped with the incoming queue full and ";
  EXPECT_TRUE(cap.WaitFor("ingest: 0" + report + "1 truncated on " + addr));
  // Two more within the minute: counted, reported only when it has passed.
  receiveOne(longDgram, kept);
  receiveOne(longDgram, kept);
  receiveOne("y 1 g", 1);
  EXPECT_EQ(cap.Count(report), 1);
  clock->Advance(60s);
  receiveOne("y 1 g", 1);
  EXPECT_TRUE(cap.WaitFor("ingest: 0" + report + "2 truncated on " + addr));
  EXPECT_EQ((*srv)->Losses().truncated, 3u);
  EXPECT_EQ((*srv)->Losses().kernelDrops, 0u);
  EXPECT_TRUE((*srv)->Close().ok());
}

// Datagrams the kernel drops because the socket buffer is full (the
// listener was not reading) are counted exactly, also when no datagram comes
// after them: the count is read from the socket itself. Every datagram sent
// is either received or counted as dropped, and what is still unreported
// when the listener closes is logged then.
TEST(UDPServer, KernelDropsAreCountedWithoutALaterDatagram) {
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    auto srv = UDPServer("udp", "127.0.0.1:0");
    ASSERT_TRUE(srv.has_value());
    const std::string addr = (*srv)->Addr();
    (*srv)->SetReadBufferSize(1);  // the kernel's smallest buffer
    testkit::LogCapture cap;
    Incoming in(kIncomingCapacity);
    UDPClient c(addr);
    constexpr uint64_t kBurst = 300;
    for (uint64_t i = 0; i < kBurst; ++i)
      c.Send(text ? std::string("a 1 g") : binMsg(1, 100, {{0, "a", 1, 'g', 0, 0}}));
    // Nothing received yet, and nothing sent after the burst.
    const uint64_t drops = (*srv)->Losses().kernelDrops;
    ASSERT_GT(drops, 0u);
    ASSERT_LT(drops, kBurst);

    Receiver r([&] {
      if (text) {
        (*srv)->ReceiveMessages(in, nullptr);
      } else {
        (*srv)->ReceiveGobMessages(in, nullptr);
      }
    });
    uint64_t received = 0;
    while (received < kBurst - drops) {
      auto b = recvWithin(in);
      ASSERT_TRUE(b.has_value()) << received << " of " << kBurst - drops;
      received += b->size();
    }
    EXPECT_TRUE((*srv)->Close().ok());
    EXPECT_EQ((*srv)->Losses().kernelDrops, drops);
    EXPECT_EQ(cap.Count("ingest: " + std::to_string(drops) +
                        " datagrams dropped by the kernel, 0 dropped with the incoming queue full and 0 truncated on " +
                        addr),
              1)
        << cap.All();
  }
}

// The batches waiting in the incoming queue are bounded by bytes: a batch
// that does not fit is dropped by its listener and counted (a UDP listener
// counts its datagrams and reports them with the kernel's drops, a Unix one
// logs each message at most once a minute); bytes given back make room
// again.
TEST(Listeners, BatchesThatDoNotFitTheIncomingBytesAreDroppedAndCounted) {
  constexpr size_t kLimit = 1 << 20;
  testkit::TempDir dir;
  for (const char* kind : {"udp", "unix"}) {
    SCOPED_TRACE(kind);
    const bool udp = std::string(kind) == "udp";
    auto srv = udp ? UDPServer("udp", "127.0.0.1:0") : UnixServer(dir / "ipc.gob");
    ASSERT_TRUE(srv.has_value());
    base::ByteBudget budget(kLimit);
    (*srv)->SetIncomingBudget(&budget);
    testkit::LogCapture cap;
    Incoming in(kIncomingCapacity);
    Receiver r([&] { (*srv)->ReceiveGobMessages(in, nullptr); });
    std::optional<UDPClient> c;
    int fd = -1;
    if (udp) {
      c.emplace((*srv)->Addr());
    } else {
      fd = connectUnix((*srv)->Addr());
    }
    auto send = [&](const char* name) {
      const std::string m = binMsg(1, 100, {{0, name, 1, 'g', 0, 0}});
      if (udp) {
        c->Send(m);
      } else {
        writeAll(fd, m);
      }
    };

    ASSERT_TRUE(budget.TryTake(kLimit));  // the queue is full of bytes
    send("lost");
    const std::string line = udp ? "ingest: 0 datagrams dropped by the kernel, 1 dropped with the incoming queue full "
                                   "and 0 truncated on " +
                                       (*srv)->Addr()
                                 : "ingest: message dropped with the incoming queue full on " + (*srv)->Addr();
    ASSERT_TRUE(cap.WaitFor(line)) << cap.All();
    EXPECT_EQ((*srv)->Losses().queueFull, 1u);

    budget.Give(kLimit);
    send("kept");
    auto b = recvWithin(in);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)[0].Name, "kept");
    EXPECT_EQ(budget.Held(), b->MemoryBytes());  // the consumer gives it back
    EXPECT_EQ(in.Size(), 0u);
    if (fd >= 0) close(fd);
    EXPECT_TRUE((*srv)->Close().ok());
    EXPECT_EQ((*srv)->Losses().queueFull, 1u);
  }
}

// The size the kernel granted is returned: all of a modest size, less than
// an impossible one (the kernel caps every buffer, privileged or not).
TEST(Listeners, ReadBufferSizeIsWhatTheKernelGranted) {
  testkit::TempDir dir;
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "unix");
    auto srv = udp ? UDPServer("udp", "127.0.0.1:0") : UnixServer(dir / "ipc.gob");
    ASSERT_TRUE(srv.has_value());
    EXPECT_GE((*srv)->SetReadBufferSize(64 << 10), 64 << 10);
    const int64_t huge = std::numeric_limits<int>::max();
    const int64_t granted = (*srv)->SetReadBufferSize(huge);
    EXPECT_GT(granted, 0);
    EXPECT_LT(granted, huge);
    EXPECT_TRUE((*srv)->Close().ok());
  }
}

TEST(UDPServer, BindErrors) {
  auto first = UDPServer("udp", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  std::string addr = (*first)->Addr();
  auto again = NewServer("udp", addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "listen udp " + addr + ": bind: Address already in use");
  EXPECT_FALSE(NewServer("udp", "127.0.0.1").has_value());
  EXPECT_FALSE(NewServer("udp", "::1:80").has_value());
  auto v6 = NewServer("udp6", "[::1]:0");
  if (v6) {
    EXPECT_EQ((*v6)->Addr().rfind("[::1]:", 0), 0u);
  }
}

TEST(NewServer, Networks) {
  testkit::TempDir dir;
  auto u = NewServer("auto", dir / "x/ipc.gob");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ((*u)->Addr(), dir / "x/ipc.gob");
  EXPECT_TRUE(fs::is_socket(dir / "x/ipc.gob"));
  Incoming in(1);
  try {
    (*u)->ReceiveMessages(in, nullptr);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unimplemented");
  }

  auto d = NewServer("auto", "127.0.0.1:0");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Addr().rfind("127.0.0.1:", 0), 0u);
  try {
    NewServer("tcp", "127.0.0.1:0");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unsupported network type: tcp");
  }
}

TEST(UnixServer, OpenErrorsAndPreparation) {
  testkit::TempDir dir;
  for (std::string p : {"/ipc.gob", "ipc.gob", "./ipc.gob", "//ipc.gob"}) {
    auto s = UnixServer(p);
    ASSERT_FALSE(s.has_value()) << p;
    EXPECT_EQ(s.error().message(), "UnixServer: invalid socket path " + p);
  }

  // A stale file at the path is replaced.
  std::ofstream(dir / "stale.gob") << "old";
  auto s = UnixServer(dir / "stale.gob");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(fs::is_socket(dir / "stale.gob"));
  struct stat st {};
  ASSERT_EQ(stat((dir / "stale.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_FALSE(fs::exists(dir / "stale.gob"));

  // Missing directories are created.
  auto nested = UnixServer(dir / "a/b/c/ipc.gob");
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

  // A directory that cannot be created.
  std::ofstream(dir / "file") << "x";
  auto noDir = UnixServer(dir / "file/sub/ipc.gob");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().message().rfind("UnixServer: cannot create dir for socket " + (dir / "file/sub/ipc.gob") +
                                              " : mkdir " + (dir / "file/sub") + ": ",
                                          0),
            0u)
      << noDir.error().message();

  // A path too long for a socket address.
  std::string longPath = dir / (std::string(120, 'p') + ".gob");
  auto tooLong = UnixServer(longPath);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message().rfind("UnixServer: cannot create listener for socket " + longPath + " : ", 0),
            0u);
  EXPECT_FALSE(fs::exists(longPath));
}

TEST(UnixServer, StreamMessages) {
  testkit::TempDir dir;
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1600000000s));
  auto srv = UnixServer(dir / "ipc.gob", clock);
  ASSERT_TRUE(srv.has_value());
  (*srv)->SetReadBufferSize(1 << 20);
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });

  std::string m1 = binMsg(1, 100, {{0, "one", 1, 'g', 0, 0}});
  std::string m2 = binMsg(2, 200, {{0, "two", 2, 'c', 0, 0}, {0, "three", 3, 'd', 0, 0}});
  int fd = connectUnix(dir / "ipc.gob");
  // Two messages in one write, in order.
  writeAll(fd, m1 + m2);
  auto b1 = recvWithin(in), b2 = recvWithin(in);
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ((*b1)[0].Name, "one");
  ASSERT_EQ(b2->size(), 2u);
  EXPECT_EQ((*b2)[1].Name, "three");
  EXPECT_EQ((*b2)[1].Timestamp, 200u);

  // A message in pieces with pauses between them is still one message.
  writeAll(fd, m2.substr(0, 1));
  // (Real pauses: the pieces are meant to reach the reader as separate reads.)
  std::this_thread::sleep_for(20ms);
  writeAll(fd, m2.substr(1, 20));
  std::this_thread::sleep_for(20ms);
  writeAll(fd, m2.substr(21));
  auto b3 = recvWithin(in);
  ASSERT_TRUE(b3.has_value());
  EXPECT_EQ(b3->size(), 2u);

  // A bad message costs only itself.
  std::string bad = binMsg(3, 300, {{0, "bad", 1, 't', 0, 0}});
  writeAll(fd, bad + m1);
  auto b4 = recvWithin(in);
  ASSERT_TRUE(b4.has_value());
  EXPECT_EQ((*b4)[0].Name, "one");
  EXPECT_EQ(logger.Count("handleBinUnixConn: Invalid metric type received: t"), 1);

  // The peer goes away: one end line, and the listener keeps accepting.
  close(fd);
  ASSERT_TRUE(logger.WaitFor("handleBinUnixConn error: EOF"));
  int fd2 = connectUnix(dir / "ipc.gob");
  writeAll(fd2, m1);
  EXPECT_TRUE(recvWithin(in).has_value());

  // A broken frame ends that connection only. (Connection ends are logged
  // at most once a second.)
  clock->Advance(1s);
  writeAll(fd2, std::string("\0\x01", 2));
  ASSERT_TRUE(logger.WaitFor("handleBinUnixConn error: message header read has invalid payload."));
  close(fd2);

  EXPECT_TRUE((*srv)->Close().ok());
  r.t.join();
  EXPECT_EQ(logger.Count("handleBinUnixConn error:"), 2);
  EXPECT_EQ(logger.Count("UnixServer.ReceiveBinaryMessages: listener closed; exiting"), 1);
}

TEST(UnixServer, BadMessagesAreLoggedOncePerSecondAndEscaped) {
  testkit::TempDir dir;
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1600000000s));
  auto srv = UnixServer(dir / "ipc.gob", clock);
  ASSERT_TRUE(srv.has_value());
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });
  const std::string bad = binMsg(1, 1, {{0, "a", 1, '\n', 0, 0}});
  const std::string good = binMsg(1, 1, {{0, "a", 1, 'g', 0, 0}});
  const std::string line = "handleBinUnixConn: Invalid metric type received: \\n";
  // Two connections of one listener share the limit.
  int fd1 = connectUnix(dir / "ipc.gob"), fd2 = connectUnix(dir / "ipc.gob");
  writeAll(fd1, repeat(bad, 60) + good);
  writeAll(fd2, repeat(bad, 40) + good);
  ASSERT_TRUE(recvWithin(in) && recvWithin(in));
  EXPECT_EQ(logger.Lines(), std::vector<std::string>{line});

  clock->Advance(1s);
  writeAll(fd1, bad + good);
  ASSERT_TRUE(recvWithin(in));
  EXPECT_EQ(logger.Lines(), (std::vector<std::string>{line, line + " (99 similar messages suppressed)"}));
  EXPECT_EQ((*srv)->Losses().badInput, 101u);
  EXPECT_TRUE((*srv)->Close().ok());
  close(fd1);
  close(fd2);
}

TEST(UnixServer, ModeIsNotSetThroughALink) {
  testkit::TempDir dir;
  const std::string path = dir / "ipc.gob";
  chmodVictim = dir / "victim";
  std::ofstream(chmodVictim) << "not the socket";
  ASSERT_EQ(::chmod(chmodVictim.c_str(), 0644), 0);
  chmodSwapPath = path;
  auto srv = UnixServer(path);
  chmodSwapPath.clear();
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  struct stat st {};
  ASSERT_EQ(stat(chmodVictim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UnixServer, ConnectionTaskThatCannotStart) {
  testkit::TempDir dir;
  std::atomic<int> failures{2};
  auto start = [&](std::function<void()> task) {
    if (failures.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    std::thread(std::move(task)).detach();
  };
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1600000000s));
  auto srv = UnixServer(dir / "ipc.gob", clock, start);
  ASSERT_TRUE(srv.has_value());
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });

  // A connection whose task did not start is closed, and the listener goes
  // on; the failures are logged at most once a second.
  int fd1 = connectUnix(dir / "ipc.gob");
  EXPECT_TRUE(endedByServer(fd1));
  int fd2 = connectUnix(dir / "ipc.gob");
  EXPECT_TRUE(endedByServer(fd2));
  EXPECT_EQ(logger.Lines(),
            std::vector<std::string>{"UnixServer.ReceiveBinaryMessages: cannot start a connection task: thread: "
                                     "Resource temporarily unavailable"});
  int fd3 = connectUnix(dir / "ipc.gob");
  writeAll(fd3, binMsg(1, 1, {{0, "a", 1, 'g', 0, 0}}));
  EXPECT_TRUE(recvWithin(in).has_value());

  // Close returns: it does not wait for the tasks that never ran.
  EXPECT_TRUE((*srv)->Close().ok());
  for (int fd : {fd1, fd2, fd3}) close(fd);
}

TEST(UnixServer, ConnectionsServedAtOnceAreBounded) {
  testkit::TempDir dir;
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(1600000000s));
  auto srv = UnixServer(dir / "ipc.gob", clock);
  ASSERT_TRUE(srv.has_value());
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });
  const std::string m = binMsg(1, 1, {{0, "a", 1, 'g', 0, 0}});
  std::vector<int> served;
  for (size_t i = 0; i < kMaxUnixConnections; ++i) {
    served.push_back(connectUnix(dir / "ipc.gob"));
    writeAll(served.back(), m);
    ASSERT_TRUE(recvWithin(in).has_value());  // in service
  }
  // Beyond the bound: closed at once, with one log line a second.
  int over1 = connectUnix(dir / "ipc.gob"), over2 = connectUnix(dir / "ipc.gob");
  EXPECT_TRUE(endedByServer(over1));
  EXPECT_TRUE(endedByServer(over2));
  const std::string refused = "UnixServer.ReceiveBinaryMessages: 256 connections open, closing a new one";
  EXPECT_EQ(logger.Lines(), std::vector<std::string>{refused});
  clock->Advance(1s);
  int over3 = connectUnix(dir / "ipc.gob");
  EXPECT_TRUE(endedByServer(over3));
  EXPECT_EQ(logger.Lines(), (std::vector<std::string>{refused, refused + " (1 similar messages suppressed)"}));
  EXPECT_EQ((*srv)->Losses().refusedConnections, 3u);

  // Once a connection ends, a new one is served.
  close(served.back());
  served.pop_back();
  ASSERT_TRUE(logger.WaitFor("handleBinUnixConn error: EOF"));
  served.push_back(connectUnix(dir / "ipc.gob"));
  writeAll(served.back(), m);
  EXPECT_TRUE(recvWithin(in).has_value());

  EXPECT_TRUE((*srv)->Close().ok());
  for (int fd : served) close(fd);
  for (int fd : {over1, over2, over3}) close(fd);
}

TEST(UnixServer, CloseWithConsumerThatNeverReads) {
  testkit::TempDir dir;
  auto srv = UnixServer(dir / "ipc.gob");
  ASSERT_TRUE(srv.has_value());
  Incoming in(1);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });
  const std::string m = binMsg(1, 100, {{0, "a", 1, 'g', 0, 0}});
  int fd = connectUnix(dir / "ipc.gob");
  writeAll(fd, m + m + m);
  testkit::WaitForWaiters(in);  // the connection task now waits to hand over the second
  EXPECT_TRUE((*srv)->Close().ok());
  EXPECT_EQ(logger.Count("handleBinUnixConn error:"), 1);
  EXPECT_FALSE(fs::exists(dir / "ipc.gob"));
  r.t.join();
  EXPECT_EQ(in.Size(), 1u);
  close(fd);
}

TEST(UnixServer, CloseEndsOpenConnections) {
  testkit::TempDir dir;
  auto srv = UnixServer(dir / "ipc.gob");
  ASSERT_TRUE(srv.has_value());
  Incoming in(kIncomingCapacity);
  testkit::RecordingLogger logger;
  Receiver r([&] { (*srv)->ReceiveGobMessages(in, &logger); });
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connectUnix(dir / "ipc.gob"));
    writeAll(fds.back(), binMsg(1, 1, {{0, "a", 1, 'g', 0, 0}}));
    ASSERT_TRUE(recvWithin(in).has_value());  // accepted and being read
  }
  // Half a message pending: whether or not its task has read the two bytes
  // yet, it is blocked reading, and Close must end it.
  writeAll(fds[1], std::string("\0\x40", 2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*srv)->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Every connection task ended; the first end is logged, the others within
  // the same second are held back.
  EXPECT_EQ(logger.Count("handleBinUnixConn error:"), 1);
  EXPECT_FALSE(fs::exists(dir / "ipc.gob"));
  r.t.join();

  start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*srv)->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace rdz::ingest
