// The HTTP/1.1 transport: sends one request and reads its whole response,
// over connections that it keeps for reuse.
//
// Connections come from a dial function (the network set-up gives it the
// timeout-capable dialer or a proxy dialer) and wait in the pool while the
// server allows reuse, up to an idle time-out. A proxy function chooses a
// proxy per request: plain-http requests go to an HTTP(S) proxy in absolute
// form, https requests through a CONNECT tunnel, and any request through a
// SOCKS5 proxy (see proxy.h). Unless the request has its own
// "Accept-Encoding" (or a "Range"), the transport asks for gzip and hands
// back the decompressed body (bounded), with the "Content-Encoding" and
// "Content-Length" headers removed and a content length of -1. Redirects
// are never followed: a 3xx answer is returned like any other. A request
// fails with "request canceled" once its cancel token is cancelled
// (CancelRequest does that).
//
// A kept connection is checked for a close by the server before it is used
// again. A request sent on a kept connection that turns out to have been
// closed is sent once more on a fresh connection when the server cannot have
// taken it (writing failed before a whole head went out) or when sending it
// twice is harmless (GET, HEAD, OPTIONS, PUT, DELETE: also when the
// connection ends before any byte of an answer). Otherwise the error is the
// caller's, whose own retry rules decide.
//
// Thread-safety: a Transport may be used by any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"
#include "net/conn_pool.h"
#include "net/http_message.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"

namespace rdz::net {

// Opens a connection ("tcp", "host:port").
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(CancelToken* cancel, const std::string& network,
                                                             const std::string& address)>;

// A DialFunc over a Dialer.
DialFunc DialFuncOf(std::shared_ptr<Dialer> d);

struct TransportSettings {
  ProxyFunc proxy;                    // null: no proxy
  DialFunc dial;                      // null: plain TCP without time-outs
  std::shared_ptr<TlsConfig> tls;     // null: a default configuration
  Duration tlsHandshakeTimeout{0};    // 0: none
  Duration responseHeaderTimeout{0};  // from the end of the request to the response head; 0: none
  Duration idleConnTimeout{0};        // 0: idle connections are kept until reused or closed
  bool disableCompression = false;
  size_t maxIdleConnsPerHost = 2;
  size_t maxResponseHeaderBytes = 1 << 20;
  size_t maxResponseBodyBytes = 64 << 20;  // also bounds a decompressed body
  // What the handshake, response-head and idle time-outs run on; null: the
  // real clock.
  std::shared_ptr<base::Clock> clock;
};

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport() override;

  Result<Response> RoundTrip(const Request& req) override;
  void CloseIdleConnections() override;

  const TransportSettings& settings() const { return settings_; }
  std::shared_ptr<TlsConfig> tls() const { return settings_.tls; }
  // Connections waiting in the pool (tests).
  size_t IdleConnections() const;

 private:
  struct Target;
  Result<std::shared_ptr<Conn>> dialConn(const Request& req, const Target& t);
  Result<Response> roundTripOnce(const Request& req, const Target& t, std::shared_ptr<Conn> conn, bool reused,
                                 bool* retry);

  TransportSettings settings_;
  std::shared_ptr<Dialer> dialer_;  // over settings_.dial
  std::shared_ptr<ConnPool> pool_;
};

}  // namespace rdz::net
