// The process-wide network set-up: the one HTTP transport that every
// request goes through, and the default client.
//
// NetSetup chooses the proxy ("auto", empty, an http(s) URL or a SOCKS5
// URL), applies the TLS settings, and makes every connection go through the
// timeout-capable dialer. The transport is wrapped so that each cancelled
// request is logged and, when the stack-dump switch is on, a cancellation
// that hangs for 60 seconds dumps the stacks of all threads.
//
// Before NetSetup, ProcessTransport() is a plain transport that takes its
// proxies from the environment and DefaultClient() has no time-out.
//
// Thread-safety: NetSetup runs at start-up before requests are made; the
// accessors may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/http_message.h"
#include "net/tls.h"
#include "net/transport.h"

namespace rdz::net {

inline constexpr Duration kTlsHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(60);
inline constexpr Duration kCancelWatchdog = std::chrono::seconds(60);

// The settings start-up passes to NetSetup besides the proxy and TLS ones.
struct NetOptions {
  // Read/write time-out of every connection (see dial.h); 0 turns it off.
  Duration readWriteTimeout = Duration::zero();
  // Whether a cancellation that hangs dumps the stacks of all threads.
  bool stackDumpOnCancel = false;
  // The uptime counter the connections renew their deadlines against.
  UptimeFunc uptime = &base::GetUptimeSeconds;
};

// Builds and installs the transport and the default client. An error means
// the proxy setting is unusable; nothing is installed then.
Status NetSetup(const std::string& proxySetting, bool embeddedCerts, bool skipVerify, const NetOptions& options = {});

// The transport every request goes through.
std::shared_ptr<RoundTripper> ProcessTransport();
// The client with the 60-second overall time-out, over ProcessTransport().
std::shared_ptr<Client> DefaultClient();

// Loads the embedded CA bundle as the transport's only trusted roots, once.
// Raises the panic "invalid PEM" when the bundle holds no certificate. The
// once-only flag is process-wide because what it guards is: the roots go
// into the process transport's TLS settings, shared by every request.
void loadCaRootCerts();
// As loadCaRootCerts, from a given PEM text into a given configuration
// (ignores the once-only flag).
void loadCaRootCertsFrom(const std::string& pem, TlsConfig& config);

// A transport that logs every cancelled request and, with stackDump on,
// dumps the stacks of all threads when a cancellation takes longer than
// the watchdog; RoundTrip and CloseIdleConnections pass on. The watchdog
// and the logged duration follow `clock` (null: the real clock).
class LogTransport final : public RoundTripper {
 public:
  explicit LogTransport(std::shared_ptr<RoundTripper> inner, bool stackDump = false,
                        Duration watchdog = kCancelWatchdog, std::shared_ptr<base::Clock> clock = nullptr)
      : inner_(std::move(inner)),
        stackDump_(stackDump),
        watchdog_(watchdog),
        clock_(clock ? std::move(clock) : base::RealClock()) {}
  Result<Response> RoundTrip(const Request& req) override { return inner_->RoundTrip(req); }
  void CancelRequest(const Request& req) override;
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  const std::shared_ptr<RoundTripper>& inner() const { return inner_; }

 private:
  std::shared_ptr<RoundTripper> inner_;
  bool stackDump_;
  Duration watchdog_;
  std::shared_ptr<base::Clock> clock_;
};

// Logs the stacks of all threads as one info line of lower-case
// hexadecimal digits.
void dumpStack();

}  // namespace rdz::net
