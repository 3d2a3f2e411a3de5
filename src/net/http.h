// The HTTP/1.1 client: requests and responses as whole strings, a
// transport with a keep-alive pool, proxies and TLS, and a client with an
// overall time-out.
//
// Transport: HTTP/1.1 only. Connections come from a dial function (the
// network set-up gives it the timeout-capable dialer or a proxy dialer) and
// are kept for reuse while the server allows it, up to an idle time-out. A
// proxy function chooses an HTTP(S) proxy per request: plain-http requests
// go to it in absolute form, https requests through a CONNECT tunnel; the
// proxy URL's user information becomes "Proxy-Authorization: Basic". Unless
// the request has its own "Accept-Encoding" (or a "Range"), the transport
// asks for gzip and hands back the decompressed body (bounded), with the
// "Content-Encoding" and "Content-Length" headers removed and a content
// length of -1. Redirects are never followed: a 3xx answer is returned like
// any other. A request fails with "request canceled" once its cancel token
// is cancelled (CancelRequest does that).
//
// Thread-safety: a Transport and a Client may be used by any number of
// threads at once. A Request is one-shot: its cancel token stays cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/conn_pool.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"

namespace rdz::net {

// Header fields in order; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header headers;
  std::string body;
  // Cancelling it makes the request fail; shared so that a timer or another
  // thread can hold it.
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  // The overall time-out for Client::Do; 0 takes the client's own.
  Duration timeout{0};
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK": the code and the reason phrase as sent
  std::string proto;   // "HTTP/1.1"
  Header headers;
  std::string body;
  int64_t contentLength = -1;  // as declared; -1 when unknown or decompressed
  bool uncompressed = false;   // the transport decompressed the body
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
  // Makes the request (in flight or not yet sent) fail with "request canceled".
  virtual void CancelRequest(const Request& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// Opens a connection ("tcp", "host:port").
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(CancelToken* cancel, const std::string& network,
                                                             const std::string& address)>;

// A DialFunc over a Dialer.
DialFunc DialFuncOf(std::shared_ptr<Dialer> d);

struct TransportSettings {
  ProxyFunc proxy;                      // null: no proxy
  DialFunc dial;                        // null: plain TCP without time-outs
  std::shared_ptr<TlsConfig> tls;       // null: a default configuration
  Duration tlsHandshakeTimeout{0};      // 0: none
  Duration responseHeaderTimeout{0};    // from the end of the request to the response head; 0: none
  Duration idleConnTimeout{0};          // 0: idle connections are kept until reused or closed
  bool disableCompression = false;
  size_t maxIdleConnsPerHost = 2;
  size_t maxResponseHeaderBytes = 1 << 20;
  size_t maxResponseBodyBytes = 64 << 20;  // also bounds a decompressed body
};

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport() override;

  Result<Response> RoundTrip(const Request& req) override;
  void CancelRequest(const Request& req) override;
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
  std::shared_ptr<ConnPool> pool_;
};

// Reads one response from `conn`. `buffer` holds bytes already read and
// keeps what follows the response. `onHead` runs once the head is complete.
// `*sawBytes` tells whether any byte arrived. `*reusable` tells whether the
// connection may carry another request afterwards.
struct ReadLimits {
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 64 << 20;
};
Result<Response> ReadResponse(Conn& conn, std::string& buffer, bool headRequest, const ReadLimits& limits,
                              const std::function<void()>& onHead, bool* sawBytes, bool* reusable);

// A client: a RoundTripper with an overall time-out per request, measured
// from the start of sending to the end of reading the body. It never
// follows redirects. Errors read `Post "URL": CAUSE`; a request that ran out
// of time fails with "request canceled (Client.Timeout exceeded)".
class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, Duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  Result<Response> Do(const Request& req);
  Duration timeout() const { return timeout_; }
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  Duration timeout_;
};

}  // namespace rdz::net
