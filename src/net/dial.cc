/*
 * Opens TCP connections and, when a read/write time-out is given, wraps them in a ToConn that sets
 * its own deadlines, closes itself on a time-out and logs its life under a label. Dial raises both
 * counters before wrapping; the wrapper lowers the open count once, through whichever of Close, a
 * timed-out call or the destructor comes first. WrapWithTimeouts does not touch the counters.
 */
#include "net/dial.h"

#include <ctime>

#include "base/duration.h"
#include "base/uptime.h"
#include "log/log.h"

namespace rdz::net {
namespace {

std::atomic<uint32_t> gOpened{0};
std::atomic<uint32_t> gOpen{0};

class ToConn final : public Conn {
 public:
  ToConn(std::unique_ptr<Conn> conn, std::string head, Duration rw, UptimeFunc uptime)
      : conn_(std::move(conn)), head_(std::move(head)), rwTimeout_(rw), uptime_(uptime) {}
  ~ToConn() override {
    // After a time-out or an explicit Close, the connection below is already closed and counted,
    // so it is not closed again here.
    if (closed_.load() == 0) (void)Close();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    uint32_t up = uptime_();
    // A deadline is absolute and shared by the calls within one uptime second. With a 30 s
    // time-out, a first read at 7.1 s sets it to 37.1 s, so a read that starts at 7.9 s and blocks
    // fails after 29.2 s.
    if (up != uptimeOnRdDeadline_) {
      uptimeOnRdDeadline_ = up;
      conn_->SetReadDeadline(Clock::now() + rwTimeout_);
    }
    auto r = conn_->Read(buf, n);
    if (!r) handleError(r.error(), "read");
    return r;
  }

  Result<size_t> Write(const char* buf, size_t n) override {
    uint32_t up = uptime_();
    if (up != uptimeOnWrDeadline_) {
      uptimeOnWrDeadline_ = up;
      conn_->SetWriteDeadline(Clock::now() + rwTimeout_);
    }
    auto r = conn_->Write(buf, n);
    if (!r) handleError(r.error(), "write");
    return r;
  }

  Status Close() override {
    // The exchange lets just one caller see 0, so the open count drops once even when Close races
    // with a timed-out call. The Close below is still passed on every time, so a repeated call
    // returns whatever the inner connection says.
    if (closed_.exchange(1) == 0) {
      uint32_t open = --gOpen;
      log::Debugln(head_, "close;", open, "open");
    }
    return conn_->Close();
  }

  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  bool ReadyForReuse() override { return closed_.load() == 0 && conn_->ReadyForReuse(); }
  // The wrapper alone manages the deadlines.
  Status SetDeadline(Deadline) override { return OkStatus(); }
  Status SetReadDeadline(Deadline) override { return OkStatus(); }
  Status SetWriteDeadline(Deadline) override { return OkStatus(); }

 private:
  // Acts on time-outs alone; other errors, such as the end of the stream, leave closing to the
  // owner. The caller gets the error unchanged in either case.
  void handleError(const Error& err, const char* op) {
    if (!err.IsTimeout()) return;
    if (closed_.exchange(1) == 1) {
      log::Println(head_, op, "timeout");
      return;
    }
    uint32_t open = --gOpen;
    log::Println(head_, op, "timeout, closing;", open, "open");
    (void)conn_->Close();
  }

  std::unique_ptr<Conn> conn_;
  std::string head_;
  Duration rwTimeout_;
  UptimeFunc uptime_;
  uint32_t uptimeOnRdDeadline_ = 0;  // owned by the reader
  uint32_t uptimeOnWrDeadline_ = 0;  // owned by the writer
  // Goes from 0 to 1 once and never back; change it only by exchange, or the open count can drop
  // twice.
  std::atomic<uint32_t> closed_{0};
};

}  // namespace

uint32_t OpenedConnections() { return gOpened.load(); }
uint32_t OpenConnections() { return gOpen.load(); }

std::string ConnLabel(uint32_t number, int64_t unixSeconds, int64_t nanos, const std::string& address,
                      Duration rwTimeout) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string stamp = Sprintf("%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  // Cuts to hundredths without rounding: 509999999 ns gives 50, printed as ".5" once the trailing
  // zero is gone. Below 10 ms the value is 0 and no fraction is added.
  int hundredths = static_cast<int>(nanos / 10000000);
  if (hundredths > 0) {
    std::string f = Sprintf("%02d", hundredths);
    while (!f.empty() && f.back() == '0') f.pop_back();
    stamp += "." + f;
  }
  return Sprintf("{conn:%d (%s) addr:%s tout:%s}", number, stamp, address, FormatDuration(rwTimeout));
}

std::unique_ptr<Conn> WrapWithTimeouts(std::unique_ptr<Conn> conn, std::string label, Duration rwTimeout,
                                       UptimeFunc uptime) {
  return std::make_unique<ToConn>(std::move(conn), std::move(label), rwTimeout, uptime ? uptime : &base::GetUptimeSeconds);
}

Result<std::unique_ptr<Conn>> Dial(CancelToken* cancel, const std::string& network, const std::string& address,
                                   Duration dialTimeout, Duration rwTimeout, UptimeFunc uptime) {
  TcpOptions opts;
  opts.connectTimeout = dialTimeout;
  // A connect time-out of 30 s gives a keep-alive of 22.5 s; 0 turns off both the connect limit
  // and keep-alive.
  opts.keepAlive = dialTimeout * 3 / 4;
  auto c = DialTcp(cancel, network, address, opts);
  if (!c) {
    // The first value tells only whether a token was passed, not whether it was cancelled.
    log::Debugf("Dial(%s, %s, %s, %s, %s) failed: %s", cancel ? "true" : "false", network, address,
                FormatDuration(dialTimeout), FormatDuration(rwTimeout), c.error().message());
    return c;
  }
  // A time-out of one tick or less counts as none: the connection goes back without wrapper,
  // label, count or linger setting.
  if (rwTimeout <= Duration(1)) return c;
  uint32_t number = ++gOpened;
  uint32_t open = ++gOpen;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  std::string label = ConnLabel(number, secs.count(),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count(), address,
                                 rwTimeout);
  log::Debugln(label, "dial;", open, "open");
  auto lingerSecs = std::chrono::duration_cast<std::chrono::seconds>(rwTimeout).count();
  // Whole seconds are needed here: 200 ms would be cut to 0, so it is raised to 1. A linger time
  // of 0 would make closing reset the TCP connection.
  SetLinger(**c, static_cast<int>(std::max<int64_t>(1, lingerSecs)));
  return WrapWithTimeouts(std::move(*c), std::move(label), rwTimeout, uptime);
}

Result<std::unique_ptr<Conn>> TimeoutCapableDialer::Dial(const std::string& network, const std::string& address) {
  return net::Dial(nullptr, network, address, dialTimeout_, rwTimeout_, uptime_);
}

Result<std::unique_ptr<Conn>> TimeoutCapableDialer::DialContext(CancelToken* cancel, const std::string& network,
                                                                const std::string& address) {
  return net::Dial(cancel, network, address, dialTimeout_, rwTimeout_, uptime_);
}

}  // namespace rdz::net
