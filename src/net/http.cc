#include "net/http.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/digest.h"
#include "base/gzip.h"
#include "net/proxy.h"
#include "net/watchdog.h"

namespace rdz::net {
namespace bhttp = boost::beast::http;

namespace {

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validFieldValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string basicAuth(const Url& u) { return "Basic " + base::Base64Encode(u.user + ":" + u.password); }

// A Dialer over a dial function (to reach a SOCKS5 proxy).
class FuncDialer final : public Dialer {
 public:
  explicit FuncDialer(DialFunc f) : f_(std::move(f)) {}
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    return f_(nullptr, network, address);
  }
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override {
    return f_(cancel, network, address);
  }

 private:
  DialFunc f_;
};

Error canceledError() { return Error("request canceled", ErrorKind::kCanceled); }

Error reasonOf(const CancelToken& t) {
  auto r = t.Reason();
  return r ? *r : canceledError();
}

Error mapParseError(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return Error("HTTP response body too large");
  if (ec == bhttp::error::header_limit) return Error("HTTP response header too large");
  return Error("malformed HTTP response: " + ec.message());
}

}  // namespace

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

DialFunc DialFuncOf(std::shared_ptr<Dialer> d) {
  return [d = std::move(d)](CancelToken* cancel, const std::string& network, const std::string& address) {
    return d->DialContext(cancel, network, address);
  };
}

Result<Response> ReadResponse(Conn& conn, std::string& buffer, bool headRequest, const ReadLimits& limits,
                              const std::function<void()>& onHead, bool* sawBytes, bool* reusable) {
  *reusable = false;
  int informational = 0;
  char tmp[16384];
  for (;;) {
    bhttp::response_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    p.body_limit(limits.maxBodyBytes);
    p.eager(true);
    if (headRequest) p.skip(true);
    bool headDone = false;
    for (;;) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        size_t used = p.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
        buffer.erase(0, used);
        if (ec && ec != bhttp::error::need_more) return Err(mapParseError(ec));
        if (!headDone && p.is_header_done()) {
          headDone = true;
          int code = p.get().result_int();
          if ((code < 100 || code >= 200 || code == 101) && onHead) onHead();
        }
        if (p.is_done()) break;
        if (!ec && used > 0 && !buffer.empty()) continue;
      }
      auto r = conn.Read(tmp, sizeof tmp);
      if (!r) {
        if (r.error().kind() != ErrorKind::kEOF) return Err(r.error());
        if (!*sawBytes && buffer.empty()) return Err(r.error());
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (ec || !p.is_done()) return Err("unexpected EOF", ErrorKind::kEOF);
        break;
      }
      *sawBytes = true;
      buffer.append(tmp, *r);
    }
    int code = p.get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      if (++informational > 5) return Err("too many 1xx informational responses");
      continue;
    }
    Response resp;
    resp.statusCode = code;
    auto reason = p.get().reason();
    resp.status = std::to_string(code);
    if (!reason.empty()) resp.status += " " + std::string(reason.data(), reason.size());
    resp.proto = p.get().version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : p.get()) {
      resp.headers.Add(std::string(f.name_string().data(), f.name_string().size()),
                       std::string(f.value().data(), f.value().size()));
    }
    if (auto len = p.content_length(); len && !p.chunked()) resp.contentLength = static_cast<int64_t>(*len);
    *reusable = p.keep_alive() && code != 101;
    resp.body = std::move(p.get().body());
    return resp;
  }
}

struct Transport::Target {
  Url url;
  std::string host;  // name or address, no port
  std::string addr;  // host:port
  std::optional<Url> proxy;
  std::string key;   // the pool key: proxy, scheme and address
  bool viaHttpProxy() const {
    return proxy && url.scheme == "http" && (proxy->scheme == "http" || proxy->scheme == "https");
  }
};

Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)),
      pool_(std::make_shared<ConnPool>(settings_.idleConnTimeout, settings_.maxIdleConnsPerHost)) {
  if (!settings_.tls) settings_.tls = std::make_shared<TlsConfig>();
  if (!settings_.dial) {
    settings_.dial = [](CancelToken* cancel, const std::string& network, const std::string& address) {
      return DialTcp(cancel, network, address, TcpOptions{});
    };
  }
}

Transport::~Transport() { pool_->CloseAll(); }

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

size_t Transport::IdleConnections() const { return pool_->Count(); }

void Transport::CancelRequest(const Request& req) {
  if (req.cancel) req.cancel->Cancel(canceledError());
}

Result<std::shared_ptr<Conn>> Transport::dialConn(const Request& req, const Target& t) {
  CancelToken* cancel = req.cancel.get();
  auto handshake = [&](std::unique_ptr<Conn> c, const std::string& name) {
    return TlsClientContext(cancel, std::move(c), *settings_.tls, name, settings_.tlsHandshakeTimeout);
  };

  std::unique_ptr<Conn> conn;
  if (!t.proxy) {
    auto c = settings_.dial(cancel, "tcp", t.addr);
    if (!c) return Err(c.error());
    conn = std::move(*c);
  } else if (t.proxy->scheme == "socks5" || t.proxy->scheme == "socks5h" || t.proxy->scheme == "socks") {
    Url pu = *t.proxy;
    if (pu.scheme == "socks5h") pu.scheme = "socks5";
    auto d = FromURL(&pu, std::make_shared<FuncDialer>(settings_.dial));
    if (!d) return Err(d.error());
    auto c = (*d)->DialContext(cancel, "tcp", t.addr);
    if (!c) return Err("socks connect tcp " + t.proxy->host + "->" + t.addr + ": " + c.error().message(),
                       c.error().kind());
    conn = std::move(*c);
  } else {
    auto c = settings_.dial(cancel, "tcp", t.proxy->Addr());
    if (!c) return Err("proxyconnect tcp: " + c.error().message(), c.error().kind());
    conn = std::move(*c);
    if (t.proxy->scheme == "https") {
      auto tc = handshake(std::move(conn), t.proxy->Hostname());
      if (!tc) return Err("proxyconnect tcp: " + tc.error().message(), tc.error().kind());
      conn = std::move(*tc);
    }
    if (t.url.scheme == "https") {
      std::string head = "CONNECT " + t.addr + " HTTP/1.1\r\nHost: " + t.addr + "\r\n";
      if (t.proxy->hasUser) head += "Proxy-Authorization: " + basicAuth(*t.proxy) + "\r\n";
      head += "\r\n";
      Conn* raw = conn.get();
      CancelScope scope(cancel, [raw] { (void)raw->Close(); });
      Watchdog dog(*raw, settings_.responseHeaderTimeout);
      std::string buffer;
      bool saw = false, reusable = false;
      Result<Response> resp = Err("unreachable");
      if (auto e = WriteAll(*conn, head)) {
        resp = Err(*e);
      } else {
        ReadLimits limits{settings_.maxResponseHeaderBytes, settings_.maxResponseBodyBytes};
        resp = ReadResponse(*conn, buffer, true, limits, nullptr, &saw, &reusable);
      }
      bool timedOut = dog.Disarm();
      if (cancel && cancel->Canceled()) return Err(reasonOf(*cancel));
      if (timedOut) return Err("proxy CONNECT to " + t.addr + ": timeout awaiting response headers");
      if (!resp) return Err("proxy CONNECT to " + t.addr + ": " + resp.error().message(), resp.error().kind());
      if (resp->statusCode != 200) return Err("proxy CONNECT to " + t.addr + " failed: " + resp->status);
      if (!buffer.empty()) return Err("proxy CONNECT to " + t.addr + ": unexpected data after the response");
    }
  }
  if (t.url.scheme == "https") {
    auto tc = handshake(std::move(conn), t.host);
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
  if (!validToken(req.method)) return Err("invalid method \"" + req.method + "\"");
  for (const auto& [k, v] : req.headers.entries()) {
    if (!validToken(k)) return Err("invalid header field name \"" + k + "\"");
    if (!validFieldValue(v)) return Err("invalid header field value for \"" + k + "\"");
  }
  if (!req.cancel) return Err("request without a cancel token");
  if (req.cancel->Canceled()) return Err(reasonOf(*req.cancel));
  t.host = t.url.Hostname();
  t.addr = t.url.Addr();
  if (settings_.proxy) {
    auto p = settings_.proxy(t.url);
    if (!p) return Err(p.error());
    t.proxy = std::move(*p);
  }
  t.key = (t.proxy ? t.proxy->String() : std::string()) + "|" + t.url.scheme + "|" + t.addr;

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn = pool_->Get(t.key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto c = dialConn(req, t);
      if (!c) {
        if (req.cancel->Canceled()) return Err(reasonOf(*req.cancel));
        return Err(c.error());
      }
      conn = std::move(*c);
    }
    bool retry = false;
    auto r = roundTripOnce(req, t, std::move(conn), reused, &retry);
    if (r || !retry || attempt > 0) return r;
  }
}

Result<Response> Transport::roundTripOnce(const Request& req, const Target& t, std::shared_ptr<Conn> conn,
                                          bool reused, bool* retry) {
  CancelToken& cancel = *req.cancel;
  std::optional<CancelScope> scope;
  scope.emplace(&cancel, [conn] { (void)conn->Close(); });

  std::string out = req.method + " ";
  if (t.viaHttpProxy()) {
    out += t.url.scheme + "://" + t.url.host + t.url.RequestURI();
  } else {
    out += t.url.RequestURI();
  }
  out += " HTTP/1.1\r\nHost: ";
  out += req.headers.Has("Host") ? req.headers.Get("Host") : t.url.host;
  out += "\r\n";
  for (const auto& [k, v] : req.headers.entries()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  bool askedGzip = false;
  if (!settings_.disableCompression && !req.headers.Has("Accept-Encoding") && !req.headers.Has("Range") &&
      req.method != "HEAD") {
    out += "Accept-Encoding: gzip\r\n";
    askedGzip = true;
  }
  if (t.viaHttpProxy() && t.proxy->hasUser && !req.headers.Has("Proxy-Authorization")) {
    out += "Proxy-Authorization: " + basicAuth(*t.proxy) + "\r\n";
  }
  out += "\r\n";
  out += req.body;

  if (auto e = WriteAll(*conn, out)) {
    (void)conn->Close();
    if (cancel.Canceled()) return Err(reasonOf(cancel));
    if (reused && !e->IsTimeout()) *retry = true;
    return Err(*e);
  }

  Watchdog headerDog(conn, settings_.responseHeaderTimeout);
  bool headerTimedOut = false;
  std::string buffer;
  bool saw = false, reusable = false;
  ReadLimits limits{settings_.maxResponseHeaderBytes, settings_.maxResponseBodyBytes};
  auto resp = ReadResponse(
      *conn, buffer, req.method == "HEAD", limits, [&] { headerTimedOut = headerDog.Disarm(); }, &saw, &reusable);
  if (headerDog.Disarm()) headerTimedOut = true;
  scope.reset();
  if (!resp) {
    (void)conn->Close();
    if (cancel.Canceled()) return Err(reasonOf(cancel));
    if (headerTimedOut) return Err("timeout awaiting response headers");
    if (reused && !saw && resp.error().kind() == ErrorKind::kEOF) *retry = true;
    return Err(resp.error());
  }
  if (askedGzip && EqualFold(resp->headers.Get("Content-Encoding"), "gzip") && !resp->body.empty()) {
    auto plain = base::GzipDecompress(resp->body, settings_.maxResponseBodyBytes);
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
  bool closeAsked = EqualFold(req.headers.Get("Connection"), "close");
  if (reusable && buffer.empty() && !closeAsked && !headerTimedOut && !cancel.Canceled()) {
    pool_->Put(t.key, std::move(conn));
  } else {
    (void)conn->Close();
  }
  return resp;
}

// --- client ---

Result<Response> Client::Do(const Request& req) {
  Duration limit = req.timeout > Duration::zero() ? req.timeout : timeout_;
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Timer> timer;
  if (limit > Duration::zero()) {
    // What the cancellation needs of the request: its URL and its token.
    auto stub = std::make_shared<Request>();
    stub->method = req.method;
    stub->url = req.url;
    stub->cancel = req.cancel;
    timer = AfterFunc(limit, [rt = transport_, stub, timedOut] {
      timedOut->store(true);
      rt->CancelRequest(*stub);
    });
  }
  auto r = transport_->RoundTrip(req);
  if (timer) timer->Stop();
  if (r) return r;
  Error e = r.error();
  if (timedOut->load()) e = Error("request canceled (Client.Timeout exceeded)", ErrorKind::kCanceled);
  std::string method = req.method.empty() ? "Get" : req.method.substr(0, 1) + ToLower(req.method.substr(1));
  auto u = ParseUrl(req.url);
  std::string shown = u ? u->Redacted() : req.url;
  return Err(method + " \"" + shown + "\": " + e.message(), e.kind());
}

}  // namespace rdz::net
