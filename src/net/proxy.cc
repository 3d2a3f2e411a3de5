/*
 * Opens connections to destinations through SOCKS5 and HTTP proxies. Both proxy dialers get a
 * connection to the proxy from their forward dialer, run a handshake on it and return that same
 * connection, which from then on carries the destination's bytes. The handshake must therefore
 * take in exactly the proxy's reply and nothing after it. A CancelScope closes the connection to
 * unblock the handshake, and the token is looked at again afterwards, so that a connection closed
 * that way is not returned as a success.
 */
#include "net/proxy.h"

#include <mutex>

#include "net/watchdog.h"

namespace rdz::net {
namespace {

// Has no fields, so DirectDialer can share one instance between threads.
class PlainDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    return DialTcp(nullptr, network, address, TcpOptions{});
  }
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override {
    return DialTcp(cancel, network, address, TcpOptions{});
  }
};


// A decimal port 1..65535, or nothing.
std::optional<int> parsePort(std::string_view s) {
  // Five digits are enough for 65535 and keep `n` at 99999 or less, so it cannot overflow. "00080"
  // is taken as 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

std::shared_ptr<Dialer> DirectDialer() {
  // The language initialises a local static once, even when several threads make the first call
  // together.
  static const std::shared_ptr<Dialer> d = std::make_shared<PlainDialer>();
  return d;
}

std::string Socks5ReplyText(uint8_t code) {
  // Indexed by the reply code, 0 to 8. The empty text of code 0 is what Socks5Dialer::connect
  // takes for success.
  static const char* const kTexts[] = {"",
                                       "general failure",
                                       "connection forbidden",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  return code < 9 ? kTexts[code] : "unknown error";
}

Result<std::unique_ptr<Conn>> Socks5Dialer::DialContext(CancelToken* cancel, const std::string& network,
                                                        const std::string& address) {
  if (!NetworkFamily(network, "tcp")) {
    return Err("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  // This dials the proxy; the destination's address travels inside the exchange.
  auto c = forward_->DialContext(cancel, network_, addr_);
  if (!c) return c;
  Status st;
  {
    // A cancellation during the exchange closes the connection, which makes
    // the blocked read or write fail.
    Conn* raw = c->get();
    // `c` outlives the scope, so `raw` stays valid. The scope ends with this block, before the
    // connection is closed or returned below.
    CancelScope scope(cancel, [raw] { (void)raw->Close(); });
    st = connect(**c, address);
  }
  // A cancellation can arrive just after the last read succeeded. The callback may then have
  // closed the connection, so the token's reason is returned in its place.
  if (st.ok() && cancel && cancel->Canceled()) st = *cancel->Reason();
  if (!st.ok()) {
    (void)(*c)->Close();
    return Err(*st);
  }
  return c;
}

// Runs the SOCKS5 exchange in strict turns: greeting, authentication if the proxy picks it, then
// the connect request. Replies are read field by field at their exact lengths, because a byte read
// too many would be lost to the user of the tunnel. On failure the connection is left open here,
// and DialContext closes it.
Status Socks5Dialer::connect(Conn& c, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const auto& [host, portText] = *hp;
  int port = 0;
  // Ten digits fit in the int64_t below without overflow. So "70000" is read in full and reported
  // as out of range, while "80a" is a parse failure.
  if (portText.empty() || portText.size() > 10) {
    return Error("proxy: failed to parse port number: " + portText);
  }
  int64_t p = 0;
  for (char ch : portText) {
    if (ch < '0' || ch > '9') return Error("proxy: failed to parse port number: " + portText);
    p = p * 10 + (ch - '0');
  }
  if (p < 1 || p > 65535) return Error("proxy: port number out of range: " + portText);
  port = static_cast<int>(p);

  std::string buf;
  buf.push_back(5);
  // Name and password are each sent behind a one-byte length, which cannot express more than 255.
  // When they do not qualify, the greeting offers just the method without authentication.
  const bool offerPassword = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  if (offerPassword) {
    // Two methods: 0, no authentication, and 2, user name and password. The braces matter: as a C
    // string the bytes would end at the zero.
    buf.append({2, 0, 2});
  } else {
    buf.append({1, 0});
  }
  if (auto e = WriteAll(c, buf); !e.ok()) {
    return Error("proxy: failed to write greeting to SOCKS5 proxy at " + addr_ + ": " + e->message(), e->kind());
  }
  char rep[4];
  if (auto e = ReadFull(c, rep, 2); !e.ok()) {
    return Error("proxy: failed to read greeting from SOCKS5 proxy at " + addr_ + ": " + e->message(), e->kind());
  }
  if (rep[0] != 5) {
    return Error("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                 std::to_string(static_cast<uint8_t>(rep[0])));
  }
  // Where char is signed, 0xff would read as -1 and the comparison below would never match, hence
  // the cast.
  const uint8_t method = static_cast<uint8_t>(rep[1]);
  if (method == 0xff) {
    return Error("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");
  }
  // Method 2 is accepted only if it was offered; otherwise the credentials could be empty or too
  // long for their length bytes.
  if (method != 0 && !(method == 2 && offerPassword)) {
    return Error("proxy: SOCKS5 proxy at " + addr_ + " chose authentication method " + std::to_string(method) +
                 ", which was not offered");
  }
  // The password exchange has its own version number, 1, not 5. User "bob" with password "pw"
  // gives 1, 3, "bob", 2, "pw": eight bytes.
  if (method == 2) {
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<char>(user_.size()));
    buf += user_;
    buf.push_back(static_cast<char>(password_.size()));
    buf += password_;
    if (auto e = WriteAll(c, buf); !e.ok()) {
      return Error("proxy: failed to write authentication request to SOCKS5 proxy at " + addr_ + ": " + e->message(),
                   e->kind());
    }
    if (auto e = ReadFull(c, rep, 2); !e.ok()) {
      return Error("proxy: failed to read authentication reply from SOCKS5 proxy at " + addr_ + ": " + e->message(),
                   e->kind());
    }
    if (rep[0] != 1) {
      return Error("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                   std::to_string(static_cast<uint8_t>(rep[0])) + " in its authentication reply");
    }
    if (rep[1] != 0) return Error("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
  }

  buf.clear();
  buf.append({5, 1, 0});
  // A literal address goes out in binary, an IPv4 one taken from the last four of the sixteen
  // bytes. A host name is sent as text, which leaves resolving it to the proxy.
  if (auto ip = ParseIP(host)) {
    if (ip->IsV4()) {
      buf.push_back(1);
      buf.append(reinterpret_cast<const char*>(ip->b + 12), 4);
    } else {
      buf.push_back(4);
      buf.append(reinterpret_cast<const char*>(ip->b), 16);
    }
  } else {
    if (host.size() > 255) return Error("proxy: destination hostname too long: " + host);
    buf.push_back(3);
    buf.push_back(static_cast<char>(host.size()));
    buf += host;
  }
  // High byte first: port 443 is sent as 1, 187 (256 + 187).
  buf.push_back(static_cast<char>(port >> 8));
  buf.push_back(static_cast<char>(port & 0xff));
  if (auto e = WriteAll(c, buf); !e.ok()) {
    return Error("proxy: failed to write connect request to SOCKS5 proxy at " + addr_ + ": " + e->message(),
                 e->kind());
  }
  // Version, reply code, a reserved byte and the address type. The length of the rest depends on
  // the type, so no more can be read yet.
  if (auto e = ReadFull(c, rep, 4); !e.ok()) {
    return Error("proxy: failed to read connect reply from SOCKS5 proxy at " + addr_ + ": " + e->message(),
                 e->kind());
  }
  if (rep[0] != 5) {
    return Error("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                 std::to_string(static_cast<uint8_t>(rep[0])) + " in its connect reply");
  }
  std::string failure = Socks5ReplyText(static_cast<uint8_t>(rep[1]));
  if (!failure.empty()) return Error("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + failure);

  // The address and port that end the reply are not used, but they have to be read off, or they
  // would appear as the destination's first bytes.
  size_t skip = 0;
  switch (static_cast<uint8_t>(rep[3])) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      char len;
      if (auto e = ReadFull(c, &len, 1); !e.ok()) {
        return Error("proxy: failed to read domain length from SOCKS5 proxy at " + addr_ + ": " + e->message(),
                     e->kind());
      }
      // Going through uint8_t keeps the length in 0 to 255, which fits `scratch`. A signed char
      // holding 200 would be negative and become a huge size_t.
      skip = static_cast<uint8_t>(len);
      break;
    }
    default:
      return Error("proxy: got unknown address type " + std::to_string(static_cast<uint8_t>(rep[3])) +
                   " from SOCKS5 proxy at " + addr_);
  }
  char scratch[256];
  if (auto e = ReadFull(c, scratch, skip); !e.ok()) {
    return Error("proxy: failed to read address from SOCKS5 proxy at " + addr_ + ": " + e->message(), e->kind());
  }
  if (auto e = ReadFull(c, scratch, 2); !e.ok()) {
    return Error("proxy: failed to read port from SOCKS5 proxy at " + addr_ + ": " + e->message(), e->kind());
  }
  return OkStatus();
}

HttpConnectDialer::HttpConnectDialer(Url proxy, std::shared_ptr<Dialer> forward, Options options)
    : proxy_(std::move(proxy)), forward_(std::move(forward)), options_(std::move(options)) {
  // DialProxy dereferences `options_.tls` for an https proxy, so it must not be null for one.
  // Building the default here also lets later dials share it.
  if (!options_.tls && proxy_.scheme == "https") options_.tls = std::make_shared<TlsConfig>();
}

Result<std::unique_ptr<Conn>> HttpConnectDialer::DialProxy(CancelToken* cancel) {
  auto c = forward_->DialContext(cancel, "tcp", proxy_.Addr());
  if (!c) return Err("proxyconnect tcp: " + c.error().message(), c.error().kind());
  if (proxy_.scheme != "https") return c;
  // This TLS session is with the proxy, so the proxy's host name goes in, not the destination's.
  auto tc = TlsClientContext(cancel, std::move(*c), *options_.tls, proxy_.Hostname(), options_.tlsHandshakeTimeout,
                             options_.clock);
  if (!tc) return Err("proxyconnect tcp: " + tc.error().message(), tc.error().kind());
  return tc;
}

Result<std::unique_ptr<Conn>> HttpConnectDialer::DialContext(CancelToken* cancel, const std::string& network,
                                                             const std::string& address) {
  if (!NetworkFamily(network, "tcp")) {
    return Err("proxy: no support for HTTP proxy connections of type " + network);
  }
  auto conn = DialProxy(cancel);
  if (!conn) return conn;
  std::string head = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (proxy_.hasUser) head += "Proxy-Authorization: " + BasicAuth(proxy_.user, proxy_.password) + "\r\n";
  head += "\r\n";

  // A cancellation or the time-out closes the connection, which makes the
  // blocked write or read fail.
  Conn& c = **conn;
  // `conn` is declared before the scope and the watchdog and so is destroyed after them, which
  // keeps `c` valid for both.
  CancelScope scope(cancel, [&c] { (void)c.Close(); });
  Watchdog dog(c, options_.responseHeaderTimeout, options_.clock);
  std::string buffer;
  bool saw = false, reusable = false;
  // A placeholder to start from; both branches below replace it.
  Result<Response> resp = Err("unreachable");
  if (auto e = WriteAll(c, head); !e.ok()) {
    resp = Err(*e);
  } else {
    // Read like the answer to a HEAD request: after a 200 the bytes behind the head belong to the
    // tunnel, and of a refusal just the status is needed.
    resp = ReadResponse(c, buffer, true, options_.limits, nullptr, &saw, &reusable);
  }
  // The watchdog must be disarmed before the connection is handed out. Cancellation and time-out
  // are checked ahead of `resp`, since both close the connection and would otherwise show up as a
  // plain read or write error, or as a success on a closed connection.
  bool timedOut = dog.Disarm();
  std::string what = "proxy CONNECT to " + address;
  if (cancel && cancel->Canceled()) return Err(CancelReason(*cancel));
  if (timedOut) return Err(what + ": timeout awaiting response headers");
  if (!resp) return Err(what + ": " + resp.error().message(), resp.error().kind());
  if (resp->statusCode != 200) return Err(what + " failed: " + resp->status);
  // These bytes have already left the connection, and its next reader would miss them, so the
  // tunnel is given up.
  if (!buffer.empty()) return Err(what + ": unexpected data after the response");
  return conn;
}

Result<std::shared_ptr<Dialer>> FromURL(const Url* url, std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) return Err("proxy: invalid URL");
  std::string user, password;
  if (url->hasUser) {
    user = url->user;
    password = url->password;
  }
  std::string host = url->host;
  // A host that does not split is taken to lack a port: "proxy.example" becomes
  // "proxy.example:1080". If it does not split even with a port added, the host itself is
  // malformed.
  if (!SplitHostPort(host)) {
    if (!SplitHostPort(host + ":1080")) return Err("proxy: invalid Host " + host);
    host += ":1080";
  } else if (!parsePort(SplitHostPort(host)->second)) {
    return Err("proxy: invalid port in " + host);
  }
  // The scheme is checked last, so a URL with both a bad port and an unknown scheme reports the
  // port.
  if (url->scheme == "socks" || url->scheme == "socks5") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5Dialer>(std::move(user), std::move(password), std::move(host), std::move(forward)));
  }
  return Err("proxy: unknown scheme: " + url->scheme);
}

}  // namespace rdz::net
