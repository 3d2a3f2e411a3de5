/*
 * Carries a request from its URL to a complete response. RoundTrip checks it, resolves it into a
 * Target, takes a pooled connection or has dialConn open one, and passes that to roundTripOnce.
 * That method writes, reads, decompresses, and then pools or closes the connection; its retry flag
 * tells RoundTrip whether a failure on a reused connection warrants another go. Cancellation works
 * by closing the connection under a blocked read or write, so the token is consulted before a
 * connection error is reported.
 */
#include "net/transport.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/gzip.h"
#include "net/http_wire.h"
#include "net/watchdog.h"

namespace rdz::net {
namespace {

// A Dialer over a dial function, for the proxy dialers to reach their proxy.
class FuncDialer final : public Dialer {
 public:
  explicit FuncDialer(DialFunc f) : f_(std::move(f)) {}
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    // This form has no token to pass on, so such a dial cannot be cancelled by the caller.
    return f_(nullptr, network, address);
  }
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override {
    return f_(cancel, network, address);
  }

 private:
  DialFunc f_;
};

// Methods whose repetition has the effect of one request: these alone may
// be sent again after the server could have received them.
bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

bool isSocks(const Url& proxy) {
  return proxy.scheme == "socks5" || proxy.scheme == "socks5h" || proxy.scheme == "socks";
}

}  // namespace

DialFunc DialFuncOf(std::shared_ptr<Dialer> d) {
  // The lambda shares ownership, so the dialer lives as long as any copy of the returned function.
  return [d = std::move(d)](CancelToken* cancel, const std::string& network, const std::string& address) {
    return d->DialContext(cancel, network, address);
  };
}

// Where a request goes.
struct Transport::Target {
  Url url;
  std::string host;  // name or address, no port
  std::string addr;  // host:port
  std::optional<Url> proxy;
  std::string key;  // the pool key: proxy, scheme and address
  // Requests go to an HTTP(S) proxy in absolute form.
  bool viaHttpProxy() const {
    // False for https even with an HTTP proxy: those requests travel inside a CONNECT tunnel and
    // keep their ordinary form.
    return proxy && url.scheme == "http" && (proxy->scheme == "http" || proxy->scheme == "https");
  }
};

// Members are built in declaration order, so pool_ can read settings_, which by then has taken
// over the parameter's contents.
Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)),
      pool_(std::make_shared<ConnPool>(settings_.idleConnTimeout, settings_.maxIdleConnsPerHost, settings_.clock)) {
  if (!settings_.tls) settings_.tls = std::make_shared<TlsConfig>();
  if (!settings_.dial) {
    settings_.dial = [](CancelToken* cancel, const std::string& network, const std::string& address) {
      return DialTcp(cancel, network, address, TcpOptions{});
    };
  }
  // Must come after the default dial function is filled in, since the FuncDialer keeps its own
  // copy.
  dialer_ = std::make_shared<FuncDialer>(settings_.dial);
}

Transport::~Transport() { pool_->CloseAll(); }

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

size_t Transport::IdleConnections() const { return pool_->Count(); }

Result<std::shared_ptr<Conn>> Transport::dialConn(const Request& req, const Target& t) {
  CancelToken* cancel = req.cancel.get();
  std::unique_ptr<Conn> conn;
  if (!t.proxy) {
    auto c = dialer_->DialContext(cancel, "tcp", t.addr);
    if (!c) return Err(c.error());
    conn = std::move(*c);
  } else if (isSocks(*t.proxy)) {
    Url pu = *t.proxy;
    // The scheme is changed on a copy, so the Target still matches the pool key built from it.
    if (pu.scheme == "socks5h") pu.scheme = "socks5";
    auto d = FromURL(&pu, dialer_);
    if (!d) return Err(d.error());
    auto c = (*d)->DialContext(cancel, "tcp", t.addr);
    // The message gains the route, but the error kind is passed on so that callers can still tell
    // the failures apart.
    if (!c)
      return Err("socks connect tcp " + t.proxy->host + "->" + t.addr + ": " + c.error().message(), c.error().kind());
    conn = std::move(*c);
  } else {
    HttpConnectDialer proxy(*t.proxy, dialer_,
                            {settings_.tls, settings_.tlsHandshakeTimeout, settings_.responseHeaderTimeout,
                             ReadLimits{settings_.maxResponseHeaderBytes, settings_.maxResponseBodyBytes},
                             settings_.clock});
    // For https the proxy is asked for a tunnel to the target; for plain http the connection ends
    // at the proxy, which gets the request itself.
    auto c = t.url.scheme == "https" ? proxy.DialContext(cancel, "tcp", t.addr) : proxy.DialProxy(cancel);
    if (!c) return Err(c.error());
    conn = std::move(*c);
  }
  if (t.url.scheme == "https") {
    // Runs over whatever was opened above, a tunnel included, and checks the certificate against
    // the target's host, not the proxy's.
    auto tc = TlsClientContext(cancel, std::move(conn), *settings_.tls, t.host, settings_.tlsHandshakeTimeout,
                               settings_.clock);
    if (!tc) return Err(tc.error());
    conn = std::move(*tc);
  }
  return std::shared_ptr<Conn>(std::move(conn));
}

Result<Response> Transport::RoundTrip(const Request& req) {
  auto parsed = ParseUrl(req.url);
  if (!parsed) return Err(parsed.error());
  Target t;
  t.url = std::move(*parsed);
  if (t.url.scheme != "http" && t.url.scheme != "https") {
    return Err("unsupported protocol scheme \"" + t.url.scheme + "\"");
  }
  if (t.url.host.empty()) return Err("no Host in request URL");
  if (!IsToken(req.method)) return Err("invalid method \"" + req.method + "\"");
  for (const auto& [k, v] : req.headers.entries()) {
    if (!IsToken(k)) return Err("invalid header field name \"" + k + "\"");
    if (!IsFieldValue(v)) return Err("invalid header field value for \"" + k + "\"");
  }
  // The code below dereferences the token without a check, so a request lacking one is refused
  // before any connection is opened.
  if (!req.cancel) return Err("request without a cancel token");
  if (req.cancel->Canceled()) return Err(CancelReason(*req.cancel));
  t.host = t.url.Hostname();
  t.addr = t.url.Addr();
  if (settings_.proxy) {
    auto p = settings_.proxy(t.url);
    if (!p) return Err(p.error());
    t.proxy = std::move(*p);
  }
  // Without a proxy, host example.com on port 443 gives "|https|example.com:443". The proxy is
  // part of the key so that a direct connection is not handed to a request meant to go through
  // one.
  t.key = (t.proxy ? t.proxy->String() : std::string()) + "|" + t.url.scheme + "|" + t.addr;

  // At most two rounds. If the pool is empty, round 0 dials, reused is false and no retry is asked
  // for. If a pooled connection fails in a repeatable way, round 1 dials, and its result is final.
  for (int attempt = 0;; ++attempt) {
    // The second attempt goes out on a connection of its own.
    std::shared_ptr<Conn> conn = attempt == 0 ? pool_->Get(t.key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto c = dialConn(req, t);
      if (!c) {
        if (req.cancel->Canceled()) return Err(CancelReason(*req.cancel));
        return Err(c.error());
      }
      conn = std::move(*c);
    }
    bool retry = false;
    auto r = roundTripOnce(req, t, std::move(conn), reused, &retry);
    if (r || !retry || attempt > 0) return r;
  }
}

Result<Response> Transport::roundTripOnce(const Request& req, const Target& t, std::shared_ptr<Conn> conn, bool reused,
                                          bool* retry) {
  CancelToken& cancel = *req.cancel;
  std::optional<CancelScope> scope;
  // The callback holds its own reference, so the connection outlives a close that comes from
  // another thread.
  scope.emplace(&cancel, [conn] { (void)conn->Close(); });

  // Sending.
  Header extra;
  // Compression is asked for only where the whole body can be unpacked here: a range may be a mere
  // slice of the packed data, and a HEAD answer has no body.
  bool askedGzip = !settings_.disableCompression && !req.headers.Has("Accept-Encoding") && !req.headers.Has("Range") &&
                   req.method != "HEAD";
  if (askedGzip) extra.Add("Accept-Encoding", "gzip");
  if (t.viaHttpProxy() && t.proxy->hasUser && !req.headers.Has("Proxy-Authorization")) {
    extra.Add("Proxy-Authorization", BasicAuth(t.proxy->user, t.proxy->password));
  }
  bool headSent = false;
  if (auto e = WriteRequest(*conn, RequestHead(req, t.url, t.viaHttpProxy(), extra), req.body, &headSent); !e.ok()) {
    (void)conn->Close();
    if (cancel.Canceled()) return Err(CancelReason(cancel));
    // A POST whose head was only partly written may go again; once the whole head is out, only an
    // idempotent method may. A time-out does not point to a stale connection, so it is not
    // repeated.
    if (reused && !e->IsTimeout() && (!headSent || idempotent(req.method))) *retry = true;
    return Err(*e);
  }

  // Reading, the head within the response header time-out.
  Watchdog headerDog(conn, settings_.responseHeaderTimeout, settings_.clock);
  bool headerTimedOut = false;
  std::string buffer;
  bool saw = false, reusable = false;
  size_t bodyLimit = settings_.maxResponseBodyBytes;
  // The request can only tighten the limit: with 64 MiB in the settings, a request limit of 1 MiB
  // gives 1 MiB, and one of 100 MiB leaves 64. Zero means no limit of its own.
  if (req.maxBodyBytes > 0) bodyLimit = std::min(bodyLimit, req.maxBodyBytes);
  ReadLimits limits{settings_.maxResponseHeaderBytes, bodyLimit};
  auto resp = ReadResponse(
      *conn, buffer, req.method == "HEAD", limits, [&] { headerTimedOut = headerDog.Disarm(); }, &saw, &reusable);
  // Covers a read that ended before the callback ran. It only ever sets the flag, so a time-out
  // noted by the callback is not lost.
  if (headerDog.Disarm()) headerTimedOut = true;
  // Must happen before the connection is pooled: a late cancellation of this request would
  // otherwise close it under the next one.
  scope.reset();
  if (!resp) {
    (void)conn->Close();
    // Closing on cancellation or time-out makes the read fail as well, so both are tested before
    // the read's own error is believed.
    if (cancel.Canceled()) return Err(CancelReason(cancel));
    if (headerTimedOut) return Err("timeout awaiting response headers");
    // The server may have taken the request before the connection ended.
    bool ended = resp.error().kind() == ErrorKind::kEOF || resp.error().kind() == ErrorKind::kReset;
    if (reused && !saw && ended && idempotent(req.method)) *retry = true;
    return Err(resp.error());
  }

  // The body as the caller asked for it.
  if (askedGzip && EqualFold(resp->headers.Get("Content-Encoding"), "gzip") && !resp->body.empty()) {
    // The same limit applies to the unpacked size, so a small packed body cannot grow past what
    // the caller accepts.
    auto plain = base::GzipDecompress(resp->body, bodyLimit);
    if (!plain) {
      (void)conn->Close();
      return Err(plain.error());
    }
    resp->body = std::move(*plain);
    resp->headers.Del("Content-Encoding");
    resp->headers.Del("Content-Length");
    resp->contentLength = -1;
    resp->uncompressed = true;
  }

  // The connection back to the pool, when it can carry another request.
  bool closeAsked = EqualFold(req.headers.Get("Connection"), "close");
  // Bytes left in buffer lie beyond this response and would be lost to the next reader, so such a
  // connection is closed. So is one that the watchdog or a cancellation may already have closed.
  if (reusable && buffer.empty() && !closeAsked && !headerTimedOut && !cancel.Canceled()) {
    pool_->Put(t.key, std::move(conn));
  } else {
    (void)conn->Close();
  }
  return resp;
}

}  // namespace rdz::net
