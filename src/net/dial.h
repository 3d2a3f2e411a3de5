// Timeout-capable dialing: the connect time-out, TCP keep-alive, and the
// wrapper that gives every connection a read/write time-out, a label for
// log lines and a place in the connection counts.
//
// The wrapper renews its read (write) deadline at most once per second of
// process uptime, on the first read (write) in that second; a read or write
// that stays blocked for the read/write time-out after the last renewal
// fails with "i/o timeout", and the connection is then closed at once.
//
// Thread-safety: the counters are atomics; a wrapped connection takes one reader and one writer at a time, and its
// Close may race with a failing read or write (exactly one of them counts
// the connection as closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/uptime.h"
#include "net/conn.h"

namespace rdz::net {

inline constexpr Duration kDialTimeout = std::chrono::seconds(30);

// Connections opened so far through the wrapper, and open now.
uint32_t OpenedConnections();
uint32_t OpenConnections();

// The uptime counter the wrapper renews its deadlines against: the process
// uptime counter unless the caller gives another.
using UptimeFunc = uint32_t (*)();

// Opens one connection with the given connect and read/write time-outs (see
// the header comment); a read/write time-out of 0 leaves the connection
// unwrapped. `cancel` may be null. A failure is logged at debug level and
// returned unchanged.
Result<std::unique_ptr<Conn>> Dial(CancelToken* cancel, const std::string& network, const std::string& address,
                                   Duration dialTimeout, Duration rwTimeout,
                                   UptimeFunc uptime = &base::GetUptimeSeconds);

// Wraps `conn` with the label text given. Exposed so tests can wrap any
// connection; Dial is the normal way in.
std::unique_ptr<Conn> WrapWithTimeouts(std::unique_ptr<Conn> conn, std::string label, Duration rwTimeout,
                                       UptimeFunc uptime = &base::GetUptimeSeconds);

// The label "{conn:N (YYYYMMDDHHMMSS.ff) addr:ADDR tout:D}" for a local
// time given as seconds and nanoseconds since the epoch.
std::string ConnLabel(uint32_t number, int64_t unixSeconds, int64_t nanos, const std::string& address,
                      Duration rwTimeout);

// A Dialer with fixed connect and read/write time-outs.
class TimeoutCapableDialer final : public Dialer {
 public:
  explicit TimeoutCapableDialer(Duration dialTimeout = kDialTimeout, Duration rwTimeout = Duration::zero(),
                                UptimeFunc uptime = &base::GetUptimeSeconds)
      : dialTimeout_(dialTimeout), rwTimeout_(rwTimeout), uptime_(uptime) {}
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override;
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override;

 private:
  Duration dialTimeout_;
  Duration rwTimeout_;
  UptimeFunc uptime_;
};

}  // namespace rdz::net
