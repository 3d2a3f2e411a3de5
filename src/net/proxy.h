// Proxy dialers: a SOCKS5 client (with user name and password
// authentication), an HTTP(S) proxy client that tunnels with CONNECT, the
// construction of a SOCKS5 dialer from a URL, and the process-wide direct
// dialer. Which proxy a destination takes is chosen in
// proxy_env.h.
//
// Thread-safety: dialers are built once and only read afterwards; any
// number of threads may dial through them at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.h"
#include "net/http_wire.h"
#include "net/tls.h"
#include "net/url.h"

namespace rdz::net {

// A plain TCP dialer without time-outs, shared by everyone who needs one
// (network set-up builds its own with time-outs).
std::shared_ptr<Dialer> DirectDialer();

struct Auth {
  std::string User;
  std::string Password;
};

// The SOCKS5 text of a connect-reply code ("" for success).
std::string Socks5ReplyText(uint8_t code);

class Socks5Dialer final : public Dialer {
 public:
  Socks5Dialer(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user_(std::move(user)), password_(std::move(password)), addr_(std::move(addr)), forward_(std::move(forward)) {}

  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    return DialContext(nullptr, network, address);
  }
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::shared_ptr<Dialer>& forward() const { return forward_; }

 private:
  // The exchange on an open connection to the proxy.
  Status connect(Conn& c, const std::string& address);

  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// Reaches destinations through an HTTP(S) proxy: dials the proxy through
// `forward`, runs TLS with it when its URL is https, and asks it with
// CONNECT for a tunnel to the destination. The proxy URL's user
// information becomes "Proxy-Authorization: Basic".
class HttpConnectDialer final : public Dialer {
 public:
  struct Options {
    std::shared_ptr<TlsConfig> tls;     // for an https proxy; null: a default configuration
    Duration tlsHandshakeTimeout{0};    // 0: none
    Duration responseHeaderTimeout{0};  // for the answer to CONNECT; 0: none
    ReadLimits limits;                  // for the answer to CONNECT
    std::shared_ptr<base::Clock> clock;  // for the time-outs; null: the real one
  };
  HttpConnectDialer(Url proxy, std::shared_ptr<Dialer> forward, Options options);

  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    return DialContext(nullptr, network, address);
  }
  // A tunnel to `address`. Errors: "proxyconnect tcp: CAUSE" when the proxy
  // cannot be reached, "proxy CONNECT to ADDR: CAUSE" when the exchange
  // fails, "proxy CONNECT to ADDR failed: STATUS" when the proxy refuses;
  // a cancelled dial fails with the token's reason.
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override;
  // A connection to the proxy itself, for requests in absolute form.
  Result<std::unique_ptr<Conn>> DialProxy(CancelToken* cancel);

  const Url& proxy() const { return proxy_; }

 private:
  Url proxy_;
  std::shared_ptr<Dialer> forward_;
  Options options_;
};

// A SOCKS5 dialer for a URL with the scheme "socks" or "socks5" (port 1080
// when the URL has none). Errors: "proxy: invalid URL",
// "proxy: invalid Host H", "proxy: invalid port in H",
// "proxy: unknown scheme: S".
Result<std::shared_ptr<Dialer>> FromURL(const Url* url, std::shared_ptr<Dialer> forward);

// Chooses the proxy for a target URL: none, or a proxy URL (schemes http,
// https, socks5). An error fails the request.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Url& target)>;

}  // namespace rdz::net
