// Connections and dialers.
//
// Conn is a byte stream with deadlines: a read or write that is still
// blocked when its deadline passes fails with an error of kind kTimeout whose
// text contains "i/o timeout". Close may be called from any thread at any
// time and wakes a blocked read or write, which then fails; otherwise a Conn
// is used by at most one reader and one writer at a time.
//
// Dialer opens connections ("tcp", "tcp4" or "tcp6" to "host:port").
// DialContext is the same with a cancellation token: cancelling it makes a
// dial in progress fail. The TCP implementation works on non-blocking
// sockets with poll; its descriptor is released when the object is
// destroyed, so that a Close racing with a blocked read never hands the
// descriptor number to someone else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace rdz::net {

using base::CancelScope;
using base::CancelToken;
using base::Duration;
using base::Timer;
using Clock = std::chrono::steady_clock;
// A point in time after which an operation fails; the zero value means none.
using Deadline = Clock::time_point;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte and at most n. The end of the stream is an error
  // of kind kEOF with the text "EOF"; a reset by the peer is of kind kReset.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes or fails; the count is what was written before the
  // failure.
  virtual Result<size_t> Write(const char* buf, size_t n) = 0;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Status SetDeadline(Deadline t) = 0;
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;
  // For a connection at rest between requests: whether it can carry another
  // one. False once the peer has closed or reset it, or has sent bytes nobody
  // asked for. Never blocks and consumes nothing.
  virtual bool ReadyForReuse() { return true; }
};

// Reads exactly n bytes: "EOF" when the stream ends before the first byte,
// "unexpected EOF" (kind kEOF) when it ends after some of them.
Status ReadFull(Conn& c, char* buf, size_t n);
// Writes the whole text.
Status WriteAll(Conn& c, std::string_view data);

// A Conn over a connection that others share: every call passes through. It
// lets a watchdog or a cancellation callback keep the connection (and close
// it) while the owner of this handle drops it, as a failed handshake does.
class SharedConn final : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* b, size_t n) override { return c_->Read(b, n); }
  Result<size_t> Write(const char* b, size_t n) override { return c_->Write(b, n); }
  Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  bool ReadyForReuse() override { return c_->ReadyForReuse(); }

 private:
  std::shared_ptr<Conn> c_;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) = 0;
  // Dial, failing early when `cancel` is cancelled. The default ignores the
  // token.
  virtual Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                                    const std::string& address) {
    (void)cancel;
    return Dial(network, address);
  }
};

struct TcpOptions {
  Duration connectTimeout{0};  // 0: no limit of our own
  Duration keepAlive{0};       // 0: no TCP keep-alive
};

// Opens a TCP connection ("tcp", "tcp4", "tcp6"), trying each resolved
// address in turn until the connect timeout. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused" and, on the timeout,
// "dial tcp ADDR: i/o timeout" (kind kTimeout).
Result<std::unique_ptr<Conn>> DialTcp(CancelToken* cancel, const std::string& network, const std::string& address,
                                      const TcpOptions& opts);

// Sets SO_LINGER on a connection made by DialTcp; does nothing for others.
void SetLinger(Conn& c, int seconds);

// A parsed IP address in 16-byte form (IPv4 as IPv4-mapped IPv6).
struct IP {
  uint8_t b[16] = {};
  bool operator==(const IP& o) const;
  bool IsV4() const;  // an IPv4 or IPv4-mapped address
  bool IsLoopback() const;
};
// Parses an IPv4 or IPv6 literal (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view s);
// An IP network: address and prefix length (in bits of the 16-byte form).
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& a) const;
};
// Parses "address/prefix".
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace rdz::net
