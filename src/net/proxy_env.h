// Proxy choices: which proxy, if any, a destination goes through.
//
// Two settings of the environment choose a proxy, each with its own bypass
// list grammar:
//  - FromEnvironment gives a dialer: SOCKS5 through "SOCKS_SERVER",
//    "ALL_PROXY" or "all_proxy", past it for the hosts of "NO_PROXY" /
//    "no_proxy" (a PerHost dialer);
//  - EnvProxyFunc gives the transport's proxy function: "HTTPS_PROXY" /
//    "https_proxy" for https targets and "HTTP_PROXY" / "http_proxy" for
//    http targets, none for the "NO_PROXY" / "no_proxy" rules, "localhost"
//    or a loopback address.
//
// Thread-safety: the dialers and proxy functions are built once and only
// read afterwards; any number of threads may use them at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "net/proxy.h"
#include "net/url.h"

namespace rdz::net {

// The dialer that the environment selects ("SOCKS_SERVER", "ALL_PROXY",
// "all_proxy", then "NO_PROXY"/"no_proxy" for a bypass list), or `direct`
// itself when none does; `direct` also reaches the proxy and the bypassed
// hosts. Never fails.
std::shared_ptr<Dialer> FromEnvironment(std::shared_ptr<Dialer> direct = DirectDialer());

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

// The HTTP(S) proxy settings of the environment.
struct EnvProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};
EnvProxyConfig EnvProxyConfigFromEnvironment();

// The proxy function of those settings. A proxy given without a scheme is
// read as http; an unusable one fails the request with
// `invalid proxy address "P": CAUSE`. The "NO_PROXY" rules: "*" (every
// host), CIDR networks, IP addresses and names, each optionally with a
// port; a name matches itself and its subdomains ("*.name" and ".name"
// only the subdomains).
ProxyFunc EnvProxyFunc(const EnvProxyConfig& cfg);

}  // namespace rdz::net
