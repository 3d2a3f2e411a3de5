#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "base/quote.h"
#include "ingest/binary.h"
#include "ingest/server.h"
#include "ingest/sockets.h"
#include "ingest/unix_socket.h"
#include "log/throttle.h"

namespace rdz::ingest {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(500);
constexpr auto kAcceptLogEvery = std::chrono::seconds(60);

// A stream connection as a ByteStream.
class fdStream final : public ByteStream {
 public:
  fdStream(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Err("EOF", ErrorKind::kEOF);
      if (errno == EINTR) continue;
      return Err(Sprintf("read unix %s: %s", path_, sock::ErrnoText(errno)));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

class unixserver final : public Server {
 public:
  unixserver(int fd, std::string path, std::shared_ptr<base::Clock> clock, TaskStarter start)
      : listener_(fd),
        filename_(std::move(path)),
        clock_(std::move(clock)),
        start_(std::move(start)),
        acceptLog_(clock_, kAcceptLogEvery),
        badMsgLog_(clock_),
        connEndLog_(clock_),
        fullLog_(clock_),
        startLog_(clock_) {}
  ~unixserver() override { Close(); }

  // Stops accepting, ends every connection task (their ends are logged like
  // any other, at most once a second), waits for all of them and removes the
  // socket file. Idempotent; never fails.
  Status Close() override {
    std::unique_lock<std::mutex> l(mu_);
    if (quit_.Closed()) return OkStatus();
    quit_.Close();  // also wakes a connection task waiting for room in the queue
    // shutdown, unlike close, wakes a thread blocked in accept or read; the
    // descriptors are closed only once nobody can be using them.
    ::shutdown(listener_, SHUT_RDWR);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    cv_.notify_all();
    cv_.wait(l, [&] { return wg_ == 0; });
    sock::CloseFd(listener_);
    listener_ = -1;
    ::unlink(filename_.c_str());
    return OkStatus();
  }

  void ReceiveMessages(Incoming&, log::Logger*) override { throw Panic("unimplemented"); }

  void ReceiveGobMessages(Incoming& out, log::Logger* logger) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (quit_.Closed()) {
        if (logger) logger->Println("UnixServer.ReceiveBinaryMessages: listener closed; exiting");
        return;
      }
      ++wg_;
    }
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        const int e = errno;
        std::unique_lock<std::mutex> l(mu_);
        if (quit_.Closed()) {
          if (logger) logger->Println("UnixServer.ReceiveBinaryMessages: listener closed; exiting");
          break;
        }
        if (e == EINTR) continue;
        if (logger) {
          if (auto more = acceptLog_.Admit()) {
            logger->Printf("UnixServer.ReceiveBinaryMessages: accept error for %s : %s%s", filename_,
                           Sprintf("accept unix %s: %s", filename_, sock::ErrnoText(e)), *more);
          }
        }
        cv_.wait_for(l, kAcceptRetryDelay, [&] { return quit_.Closed(); });
        continue;
      }
      bool full = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (quit_.Closed()) {
          sock::CloseFd(c);
          continue;  // the next accept fails and ends the loop
        }
        full = conns_.size() >= kMaxUnixConnections;
        if (!full) {
          ++wg_;
          conns_.insert(c);
        }
      }
      if (full) {
        // Accepted only to be closed at once, so the peer learns of it
        // instead of waiting in the backlog.
        refused_.fetch_add(1, std::memory_order_relaxed);
        if (logger) {
          if (auto more = fullLog_.Admit()) {
            logger->Printf("UnixServer.ReceiveBinaryMessages: %d connections open, closing a new one%s",
                           kMaxUnixConnections, *more);
          }
        }
        sock::CloseFd(c);
        continue;
      }
      const int64_t rb = readBuffer_.load();
      if (rb > 0) {
        if (auto err = sock::SetRecvBuffer(c, rb); !err.ok()) {
          if (logger) logger->Println("error setting receive buffer for connection:", err->message());
        }
      }
      try {
        start_([this, c, &out, logger] {
          pthread_setname_np(pthread_self(), "rdz-unixconn");
          handleBinUnixConn(c, out, logger);
        });
      } catch (const std::exception& e) {
        if (logger) {
          if (auto more = startLog_.Admit()) {
            logger->Println("UnixServer.ReceiveBinaryMessages: cannot start a connection task:", e.what() + *more);
          }
        }
        // No task took the connection: close it here, as its task would.
        std::lock_guard<std::mutex> l(mu_);
        conns_.erase(c);
        sock::CloseFd(c);
        --wg_;
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    --wg_;
    cv_.notify_all();
  }

  // Stored and applied to every connection accepted afterwards.
  int64_t SetReadBufferSize(int64_t size) override {
    readBuffer_.store(size);
    // What the connections will get: a socket of their kind asks the same.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    (void)sock::SetRecvBuffer(probe, size);
    const int64_t granted = sock::RecvBufferSize(probe);
    sock::CloseFd(probe);
    return granted;
  }
  void SetIncomingBudget(base::ByteBudget* budget) override { budget_ = budget; }
  IngestLosses Losses() const override {
    IngestLosses l;
    l.queueFull = queueFull_.load(std::memory_order_relaxed);
    l.badInput = badInput_.load(std::memory_order_relaxed);
    l.refusedConnections = refused_.load(std::memory_order_relaxed);
    return l;
  }

  IngestReceived Received() const override {
    return IngestReceived{messages_.load(std::memory_order_relaxed), observations_.load(std::memory_order_relaxed)};
  }

  std::string Addr() const override { return filename_; }

 private:
  void handleBinUnixConn(int c, Incoming& out, log::Logger* logger) {
    fdStream conn(c, filename_);
    std::vector<char> buf(kBinBufferSize);
    std::string endError;
    for (;;) {
      auto n = getBinaryMsg(conn, buf);
      if (!n) {
        endError = n.error().message();
        break;
      }
      if (*n == 0) continue;
      messages_.fetch_add(1, std::memory_order_relaxed);
      auto batch = decodeObservationsBin(std::string_view(buf.data(), *n));
      if (!batch) {
        badInput_.fetch_add(1, std::memory_order_relaxed);
        if (logger) {
          if (auto more = badMsgLog_.Admit()) {
            logger->Println("handleBinUnixConn:", Printable(batch.error().message()) + *more);
          }
        }
        continue;
      }
      observations_.fetch_add(batch->size(), std::memory_order_relaxed);
      // After Close the batch is dropped; reading goes on until the shut-down
      // connection ends, so the task logs its end like on every other way out.
      if (HandOver(out, std::move(*batch), quit_, budget_) == HandOverResult::kNoRoom) {
        queueFull_.fetch_add(1, std::memory_order_relaxed);
        if (auto more = fullQueueLog_.Admit()) {
          log::Warnf("ingest: message dropped with the incoming queue full on %s%s", filename_, *more);
        }
      }
    }
    // The connection leaves the bound before its end is logged, so whoever
    // sees the line can count on a free place for a new connection.
    {
      std::lock_guard<std::mutex> l(mu_);
      conns_.erase(c);
      sock::CloseFd(c);
    }
    if (logger) {
      if (auto more = connEndLog_.Admit()) logger->Println("handleBinUnixConn error:", endError + *more);
    }
    std::lock_guard<std::mutex> l(mu_);
    --wg_;
    cv_.notify_all();
  }

  int listener_;  // -1 after Close
  const std::string filename_;
  const std::shared_ptr<base::Clock> clock_;
  const TaskStarter start_;
  // Lines that peers can cause in any number, shared by all connections.
  log::Throttle acceptLog_;                                      // accept errors
  log::Throttle badMsgLog_;                                      // messages that fail to decode
  log::Throttle connEndLog_;                                     // connection ends (peer's close, bad framing)
  log::Throttle fullLog_;                                        // connections refused at the limit
  log::Throttle startLog_;                                       // connection tasks that could not start
  log::Throttle fullQueueLog_{clock_, std::chrono::minutes(1)};  // messages dropped, incoming queue full
  base::ByteBudget* budget_ = nullptr;
  std::atomic<uint64_t> queueFull_{0};
  std::atomic<uint64_t> badInput_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> messages_{0};
  std::atomic<uint64_t> observations_{0};
  std::atomic<int64_t> readBuffer_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Closing quit_{0};                // closed by Close; state changes under mu_
  int wg_ = 0;                     // running accept and connection tasks
  std::unordered_set<int> conns_;  // open connections
};

}  // namespace

Result<std::unique_ptr<Server>> UnixServer(std::string_view pathView, std::shared_ptr<base::Clock> clock,
                                           TaskStarter start) {
  if (!clock) clock = base::RealClock();
  if (!start) start = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  const std::string path(pathView);
  auto fd = ListenUnixSocket(path, UnixSocketSpec{});
  if (!fd) return Err("UnixServer: " + fd.error().message());
  return std::unique_ptr<Server>(std::make_unique<unixserver>(*fd, path, std::move(clock), std::move(start)));
}

}  // namespace rdz::ingest
