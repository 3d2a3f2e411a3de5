#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

// Datagrams taken per receive call; each one still becomes its own batch.
constexpr unsigned kDatagramsPerCall = 32;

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
      if (closed_) return std::nullopt;
      closed_ = true;
      exit_.store(true);
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      quit_.Close();
      cv_.wait(l, [&] { return running_ == 0; });
    }
    int r = sock::CloseFd(conn_);
    int e = errno;
    sock::CloseFd(wake_);
    if (r != 0) return Error(Sprintf("close %s %s: %s", network_, addr_, sock::ErrnoText(e)));
    return std::nullopt;
  }

  void ReceiveMessages(Incoming& out, log::Logger* logger) override {
    receive(kTextBufferSize, logger, "error reading:", [&](std::string_view dgram) {
      const Ts now = telemetry::FromTimePoint(clock_->Now());
      Batch batch;
      batch.reserve(static_cast<size_t>(std::count(dgram.begin(), dgram.end(), '\n')) + 1);
      size_t pos = 0;
      while (pos < dgram.size()) {
        size_t nl = dgram.find('\n', pos);
        if (nl == std::string_view::npos) nl = dgram.size();
        std::string_view line = dgram.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) continue;
        Observation& o = batch.emplace_back();
        if (auto err = DecodeProtoLineInto(line, o)) {
          batch.pop_back();
          if (logger) {
            if (auto more = lineLog_.Admit()) {
              logger->Println("unable to decode line:", Printable(err->message()) + *more);
            }
          }
          continue;
        }
        o.Timestamp = now;
      }
      HandOver(out, std::move(batch), quit_);
    });
  }

  void ReceiveGobMessages(Incoming& out, log::Logger* logger) override {
    receive(kBinBufferSize, logger, "error reading binary sample:", [&](std::string_view dgram) {
      auto batch = decodeObservationsBin(dgram);
      if (!batch) {
        if (logger) {
          if (auto more = binLog_.Admit()) {
            logger->Println("ReceiveGobMessages:", Printable(batch.error().message()) + *more);
          }
        }
        return;
      }
      HandOver(out, std::move(*batch), quit_);
    });
  }

  void SetReadBufferSize(int64_t size) override { (void)sock::SetRecvBuffer(conn_, size); }

  std::string Addr() const override { return addr_; }

 private:
  // Reads datagrams until Close, handing each non-empty one to handle.
  template <class F>
  void receive(size_t bufSize, log::Logger* logger, const char* errText, F&& handle) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      ++running_;
    }
    std::vector<char> buf(bufSize * kDatagramsPerCall);
    std::vector<iovec> iov(kDatagramsPerCall);
    std::vector<mmsghdr> msgs(kDatagramsPerCall);
    for (unsigned i = 0; i < kDatagramsPerCall; ++i) {
      iov[i] = {buf.data() + i * bufSize, bufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!exit_.load(std::memory_order_relaxed)) {
      int n = recvmmsg(conn_, msgs.data(), kDatagramsPerCall, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          waitReadable();
          continue;
        }
        if (e == EINTR) continue;
        if (exit_.load()) break;
        if (logger) logger->Println(errText, Sprintf("read %s %s: %s", network_, addr_, sock::ErrnoText(e)));
        continue;
      }
      for (int i = 0; i < n && !exit_.load(std::memory_order_relaxed); ++i) {
        const size_t len = msgs[static_cast<size_t>(i)].msg_len;
        if (len == 0) continue;
        handle(std::string_view(buf.data() + static_cast<size_t>(i) * bufSize, len));
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    --running_;
    cv_.notify_all();
  }

  // Waits until a datagram is waiting or Close was called.
  void waitReadable() {
    pollfd fds[2] = {{conn_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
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
  std::mutex mu_;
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
  auto fail = [&](const std::string& what) {
    return Err(Sprintf("listen %s %s: %s", network, address, what));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error().Wrap(Sprintf("listen %s", network)));
  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string& host = hp->first;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.empty() ? "0" : hp->second.c_str(),
                        &hints, &res);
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
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string e = "eventfd: " + sock::ErrnoText(errno);
    sock::CloseFd(fd);
    return fail(e);
  }
  return std::unique_ptr<Server>(std::make_unique<udpserver>(fd, wake, std::string(network), std::move(clock)));
}

}  // namespace rdz::ingest
