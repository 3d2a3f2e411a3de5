// Proxy dialers: a SOCKS5 client (with user name and password
// authentication), the construction of a proxy dialer from a URL or from
// the environment, a per-host dialer that sends listed destinations past
// the proxy, and the process-wide direct dialer.
//
// Thread-safety: dialers are built once and only read afterwards; any
// number of threads may dial through them at once. SetDirectDialer is for
// start-up, before anything dials.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "net/url.h"

namespace rdz::net {

// The process-wide dialer that connects without a proxy. It starts as a
// plain TCP dialer without time-outs; network set-up replaces it.
std::shared_ptr<Dialer> DirectDialer();
void SetDirectDialer(std::shared_ptr<Dialer> d);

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

// A SOCKS5 dialer for a URL with the scheme "socks" or "socks5" (port 1080
// when the URL has none). Errors: "proxy: invalid URL",
// "proxy: invalid Host H", "proxy: invalid port in H",
// "proxy: unknown scheme: S".
Result<std::shared_ptr<Dialer>> FromURL(const Url* url, std::shared_ptr<Dialer> forward);

// The dialer that the environment selects ("SOCKS_SERVER", "ALL_PROXY",
// "all_proxy", then "NO_PROXY"/"no_proxy" for a bypass list), or the direct
// dialer itself when none does. Never fails.
std::shared_ptr<Dialer> FromEnvironment();

// Sends destinations on its bypass lists to `bypass` and all others to `def`.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address) override {
    return DialContext(nullptr, network, address);
  }
  Result<std::unique_ptr<Conn>> DialContext(CancelToken* cancel, const std::string& network,
                                            const std::string& address) override;

  // Adds the entries of a comma-separated list: CIDR networks, IP
  // addresses, zones ("*.example.com") and host names.
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& n) { bypassNetworks_.push_back(n); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  void AddZone(std::string zone);
  void AddHost(std::string host);

  // The dialer chosen for a host (no port).
  Dialer* DialerForHost(std::string_view host) const;
  const std::shared_ptr<Dialer>& def() const { return def_; }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

}  // namespace rdz::net
