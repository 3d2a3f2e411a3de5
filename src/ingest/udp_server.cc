#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "ingest/binary.h"
#include "ingest/server.h"
#include "ingest/sockets.h"
#include "ingest/text_line.h"
#include "log/throttle.h"

namespace rdz::ingest {

using telemetry::Batch;
using telemetry::Observation;
using telemetry::Ts;

namespace {

// Datagrams taken per receive call; they share one batch.
constexpr unsigned kDatagramsPerCall = 32;
// Losses are logged at most this often.
constexpr base::Duration kLossReportEvery = std::chrono::minutes(1);
// The socket's drop count is read at least this often, also when nothing
// arrives (the count that comes with a datagram needs one to come).
constexpr base::Duration kDropCheckEvery = std::chrono::seconds(1);

class udpserver final : public Server {
 public:
  udpserver(int fd, int wakeFd, std::string network, std::shared_ptr<base::Clock> clock)
      : conn_(fd),
        wake_(wakeFd),
        network_(std::move(network)),
        clock_(std::move(clock)),
        addr_(sock::LocalAddr(fd)),
        lineLog_(clock_),
        binLog_(clock_) {}
  ~udpserver() override { Close(); }

  // Sets exit, wakes the receive tasks (also one waiting for room in the
  // incoming queue, which then drops its batch), waits for them to leave and
  // only then closes the socket, so that no receive task can touch a
  // descriptor number that has been reused.
  Status Close() override {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (closed_) return OkStatus();
      closed_ = true;
      exit_.store(true);
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      quit_.Close();
      cv_.wait(l, [&] { return running_ == 0; });
    }
    // What was lost and not yet reported is reported now, whenever the
    // last line was.
    refreshKernelDrops();
    reportLosses(/*final=*/true);
    int r = sock::CloseFd(conn_);
    int e = errno;
    sock::CloseFd(wake_);
    if (r != 0) return Error(Sprintf("close %s %s: %s", network_, addr_, sock::ErrnoText(e)));
    return OkStatus();
  }

  void ReceiveMessages(Incoming& out, log::Logger* logger) override {
    // Every datagram taken gives a batch entry, also one in which no line
    // decodes: the batch of a receive call is handed over whenever the call
    // took a non-empty datagram.
    receive(
        kTextBufferSize, logger, "error reading:", out,
        [](std::string_view dgram) { return static_cast<size_t>(std::count(dgram.begin(), dgram.end(), '\n')) + 1; },
        [&](Batch& batch, std::string_view dgram) {
          // One clock reading per datagram: its lines share their second.
          const Ts now = telemetry::FromTimePoint(clock_->Now());
          telemetry::ObservationView o;
          size_t pos = 0;
          while (pos < dgram.size()) {
            const void* nlp = std::memchr(dgram.data() + pos, '\n', dgram.size() - pos);
            const size_t nl =
                nlp == nullptr ? dgram.size() : static_cast<size_t>(static_cast<const char*>(nlp) - dgram.data());
            std::string_view line = dgram.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.empty()) continue;
            if (auto err = DecodeProtoLineView(line, o); !err.ok()) {
              badInput_.fetch_add(1, std::memory_order_relaxed);
              if (logger) {
                if (auto more = lineLog_.Admit()) {
                  logger->Println("unable to decode line:", Printable(err->message()) + *more);
                }
              }
              continue;
            }
            o.Timestamp = now;
            batch.push_back(o);
          }
          return true;
        });
  }

  void ReceiveGobMessages(Incoming& out, log::Logger* logger) override {
    receive(
        kBinBufferSize, logger, "error reading binary sample:", out,
        [](std::string_view dgram) {
          if (dgram.size() <= kBinHeaderLen) return size_t{0};
          const auto* p = reinterpret_cast<const unsigned char*>(dgram.data());
          return std::min<size_t>(static_cast<size_t>((p[2] << 8) | p[3]),
                                  (dgram.size() - kBinHeaderLen) / kBinRecordHeaderLen);
        },
        [&](Batch& batch, std::string_view dgram) {
          if (Status err = decodeObservationsBin(dgram, batch); !err.ok()) {
            badInput_.fetch_add(1, std::memory_order_relaxed);
            if (logger) {
              if (auto more = binLog_.Admit()) {
                logger->Println("ReceiveGobMessages:", Printable(err->message()) + *more);
              }
            }
            return false;
          }
          return true;
        });
  }

  int64_t SetReadBufferSize(int64_t size) override {
    (void)sock::SetRecvBuffer(conn_, size);
    return sock::RecvBufferSize(conn_);
  }
  void SetIncomingBudget(base::ByteBudget* budget) override { budget_ = budget; }

  std::string Addr() const override { return addr_; }

  IngestLosses Losses() const override {
    {
      // The socket is read only while open: Close marks it closed under
      // this lock before it closes the descriptor.
      std::lock_guard<std::mutex> l(mu_);
      if (!closed_) refreshKernelDrops();
    }
    return counted();
  }

  IngestReceived Received() const override {
    return IngestReceived{datagrams_.load(std::memory_order_relaxed), observations_.load(std::memory_order_relaxed)};
  }

 private:
  // Reads datagrams until Close. All the datagrams of one receive call go
  // into one batch: `count` tells at most how many observations a datagram
  // holds (its names take at most its size), so that the batch is allocated
  // once for the whole call; `decode` appends them and says whether the
  // datagram counts for the hand-over. The batch is handed over when at
  // least one datagram of the call counted.
  template <class C, class D>
  void receive(size_t bufSize, log::Logger* logger, const char* errText, Incoming& out, C&& count, D&& decode) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      ++running_;
    }
    constexpr size_t kCtrl = CMSG_SPACE(sizeof(uint32_t));
    std::vector<char> buf(bufSize * kDatagramsPerCall);
    std::vector<char> ctrl(kCtrl * kDatagramsPerCall);
    std::vector<iovec> iov(kDatagramsPerCall);
    std::vector<mmsghdr> msgs(kDatagramsPerCall);
    for (unsigned i = 0; i < kDatagramsPerCall; ++i) {
      iov[i] = {buf.data() + i * bufSize, bufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!exit_.load(std::memory_order_relaxed)) {
      for (unsigned i = 0; i < kDatagramsPerCall; ++i) {
        msgs[i].msg_hdr.msg_control = ctrl.data() + i * kCtrl;
        msgs[i].msg_hdr.msg_controllen = kCtrl;
      }
      int n = recvmmsg(conn_, msgs.data(), kDatagramsPerCall, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          checkDrops();
          reportLosses();
          waitReadable();
          continue;
        }
        if (e == EINTR) continue;
        if (exit_.load()) break;
        if (logger) logger->Println(errText, Sprintf("read %s %s: %s", network_, addr_, sock::ErrnoText(e)));
        continue;
      }
      const auto taken = static_cast<size_t>(n);
      size_t items = 0, bytes = 0;
      for (size_t i = 0; i < taken; ++i) {
        noteLosses(msgs[i].msg_hdr);
        if (msgs[i].msg_len == 0) continue;
        items += count(std::string_view(buf.data() + i * bufSize, msgs[i].msg_len));
        bytes += msgs[i].msg_len;
      }
      Batch batch;
      batch.reserve(items, bytes);
      bool any = false;
      for (size_t i = 0; i < taken; ++i) {
        if (msgs[i].msg_len == 0) continue;
        any |= decode(batch, std::string_view(buf.data() + i * bufSize, msgs[i].msg_len));
      }
      datagrams_.fetch_add(taken, std::memory_order_relaxed);
      observations_.fetch_add(batch.size(), std::memory_order_relaxed);
      if (any && HandOver(out, std::move(batch), quit_, budget_) == HandOverResult::kNoRoom) {
        // Counted like the kernel's drops: the datagrams taken by this call.
        size_t dgrams = 0;
        for (size_t i = 0; i < taken; ++i) dgrams += msgs[i].msg_len != 0 ? 1 : 0;
        queueFull_.fetch_add(dgrams, std::memory_order_relaxed);
        reportDue_.store(true, std::memory_order_relaxed);
      }
      checkDrops();
      if (reportDue_.load(std::memory_order_relaxed)) reportLosses();
    }
    std::lock_guard<std::mutex> l(mu_);
    --running_;
    cv_.notify_all();
  }

  IngestLosses counted() const {
    IngestLosses l;
    l.kernelDrops = kernelDrops_.load(std::memory_order_relaxed);
    l.truncated = truncated_.load(std::memory_order_relaxed);
    l.queueFull = queueFull_.load(std::memory_order_relaxed);
    l.badInput = badInput_.load(std::memory_order_relaxed);
    return l;
  }

  // Counts a cut datagram and takes the socket's drop count from the
  // control message (present once the kernel has dropped anything).
  void noteLosses(const msghdr& h) {
    if ((h.msg_flags & MSG_TRUNC) != 0) {
      truncated_.fetch_add(1, std::memory_order_relaxed);
      reportDue_.store(true, std::memory_order_relaxed);
    }
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
        uint32_t total;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        noteKernelTotal(total);
      }
    }
  }

  // Takes a reading of the kernel's drop count, a wrapping 32-bit total
  // since the socket was opened, into the 64-bit total of our own. Readings
  // come from two threads (a datagram's, the socket's own) and may arrive
  // out of order: one not ahead of the last taken adds nothing.
  void noteKernelTotal(uint32_t total) const {
    uint32_t seen = lastKernelTotal_.load(std::memory_order_relaxed);
    do {
      if (static_cast<int32_t>(total - seen) <= 0) return;
    } while (!lastKernelTotal_.compare_exchange_weak(seen, total, std::memory_order_relaxed));
    kernelDrops_.fetch_add(uint32_t(total - seen), std::memory_order_relaxed);
    reportDue_.store(true, std::memory_order_relaxed);
  }

  // Reads the socket's drop count directly (no datagram needed).
  void refreshKernelDrops() const {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (::getsockopt(conn_, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
        len >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
      noteKernelTotal(mem[SK_MEMINFO_DROPS]);
    }
  }

  // The receive task's reading of the drop count, once a second.
  void checkDrops() {
    const base::MonoTime now = clock_->Monotonic();
    if (now < nextDropCheck_.load(std::memory_order_relaxed)) return;
    nextDropCheck_.store(now + kDropCheckEvery, std::memory_order_relaxed);
    refreshKernelDrops();
  }

  // Logs what was lost since the previous line, at most once a minute and
  // only when there is anything; `final` (on Close) logs whatever is left,
  // whenever the previous line was.
  void reportLosses(bool final = false) {
    if (!reportDue_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> l(reportMu_);
    const base::MonoTime now = clock_->Monotonic();
    if (!final && reported_ && now < lastReport_ + kLossReportEvery) return;
    const IngestLosses cur = counted();
    const uint64_t drops = cur.kernelDrops - lastReportedLosses_.kernelDrops;
    const uint64_t full = cur.queueFull - lastReportedLosses_.queueFull;
    const uint64_t cut = cur.truncated - lastReportedLosses_.truncated;
    reportDue_.store(false, std::memory_order_relaxed);
    if (drops == 0 && full == 0 && cut == 0) return;
    log::Warnf(
        "ingest: %d datagrams dropped by the kernel, %d dropped with the incoming queue full and %d truncated on %s",
        drops, full, cut, addr_);
    lastReportedLosses_ = cur;
    lastReport_ = now;
    reported_ = true;
  }

  // Waits until a datagram is waiting or Close was called, at most until
  // the drop count is to be read again.
  void waitReadable() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDropCheck_.load(std::memory_order_relaxed) -
                                                                   clock_->Monotonic());
    const int timeout = static_cast<int>(std::clamp<int64_t>(
        left.count(), 0, std::chrono::duration_cast<std::chrono::milliseconds>(kDropCheckEvery).count()));
    pollfd fds[2] = {{conn_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (::poll(fds, 2, timeout) < 0 && errno == EINTR) {
    }
  }

  const int conn_;
  const int wake_;  // eventfd, readable once Close was called
  const std::string network_;
  const std::shared_ptr<base::Clock> clock_;
  const std::string addr_;
  // A sender's bad lines and messages are logged at most once a second.
  log::Throttle lineLog_;
  log::Throttle binLog_;
  std::atomic<bool> exit_{false};
  Closing quit_{0};  // closed by Close
  base::ByteBudget* budget_ = nullptr;
  // Losses: totals since the socket was opened, and the last report.
  mutable std::atomic<uint64_t> kernelDrops_{0};
  std::atomic<uint64_t> truncated_{0};
  std::atomic<uint64_t> queueFull_{0};
  std::atomic<uint64_t> badInput_{0};
  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> observations_{0};
  mutable std::atomic<uint32_t> lastKernelTotal_{0};
  mutable std::atomic<bool> reportDue_{false};  // losses may wait to be reported
  std::atomic<base::MonoTime> nextDropCheck_{base::MonoTime{}};
  std::mutex reportMu_;
  bool reported_ = false;
  base::MonoTime lastReport_{};
  IngestLosses lastReportedLosses_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Server>> UDPServer(std::string_view network, std::string_view address,
                                          std::shared_ptr<base::Clock> clock) {
  if (!clock) clock = base::RealClock();
  auto family = NetworkFamily(network, "udp");
  if (!family) return Err(Sprintf("listen %s %s: unknown network %s", network, address, network));
  auto fail = [&](const std::string& what) { return Err(Sprintf("listen %s %s: %s", network, address, what)); };
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error().Wrap(Sprintf("listen %s", network)));
  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string& host = hp->first;
  int gai =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.empty() ? "0" : hp->second.c_str(), &hints, &res);
  if (gai != 0) return fail(Sprintf("lookup %s: %s", address, gai_strerror(gai)));
  std::string lastErr = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = "socket: " + sock::ErrnoText(errno);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    lastErr = "bind: " + sock::ErrnoText(errno);
    sock::CloseFd(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return fail(lastErr);
  // Ask for the socket's drop count with every datagram.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string e = "eventfd: " + sock::ErrnoText(errno);
    sock::CloseFd(fd);
    return fail(e);
  }
  return std::unique_ptr<Server>(std::make_unique<udpserver>(fd, wake, std::string(network), std::move(clock)));
}

}  // namespace rdz::ingest
