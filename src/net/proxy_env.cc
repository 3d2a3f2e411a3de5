/*
 * Decides from environment variables whether a connection goes through a proxy, in two independent
 * ways. FromEnvironment returns a SOCKS dialer, wrapped in a PerHost when there is a bypass list,
 * and PerHost then picks a dialer by host at each dial. EnvProxyFunc instead returns a function
 * that picks a proxy URL by the target's scheme, unless NoProxyRules exempts the target. Both
 * split their lists with forEachEntry but match differently: NoProxyRules lower-cases names and
 * understands ports and "*", while PerHost compares names as written.
 */
#include "net/proxy_env.h"

#include <cstdlib>

#include "base/ascii.h"

namespace rdz::net {
namespace {

// The first of two environment variables that is set and not empty, or "".
std::string firstEnv(const char* a, const char* b = nullptr) {
  const char* v = std::getenv(a);
  // A variable that is set but empty does not hide the second name.
  if ((v == nullptr || *v == '\0') && b != nullptr) v = std::getenv(b);
  return v ? v : "";
}

// Calls `fn` with each entry of a comma-separated list, white space trimmed,
// empty entries left out.
template <class Fn>
void forEachEntry(std::string_view list, Fn fn) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last entry the length is npos, which makes substr take the rest. " a, ,b" yields "a"
    // and "b". The entries are views into `list`, so `fn` must copy what it keeps.
    std::string_view entry = TrimSpace(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!entry.empty()) fn(entry);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// The "NO_PROXY" rules of EnvProxyFunc.
struct NoProxyRules {
  bool all = false;
  struct IPMatch {
    IP ip;
    std::string port;
  };
  // `matchHost` tells whether the bare domain matches too, or just the names below it.
  struct DomainMatch {
    std::string host;  // begins with "."
    std::string port;
    bool matchHost;
  };
  std::vector<IPNet> nets;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  explicit NoProxyRules(std::string_view text) {
    forEachEntry(text, [this](std::string_view entry) { add(ToLower(entry)); });
  }

  void add(const std::string& p) {
    if (p == "*") {
      all = true;
      return;
    }
    // The order of the attempts matters: what is neither a network nor an address ends up as a
    // domain name.
    if (auto n = ParseCIDR(p)) {
      nets.push_back(*n);
      return;
    }
    std::string host = p, port;
    // An entry that does not split has no port and applies to all ports. One like ":80" names no
    // host and is dropped, so `host[0]` below has a character to look at.
    if (auto hp = SplitHostPort(p)) {
      host = hp->first;
      port = hp->second;
      if (host.empty()) return;
    }
    if (auto ip = ParseIP(host)) {
      ips.push_back({*ip, port});
      return;
    }
    // "*.example.com" becomes ".example.com" and covers subdomains alone; "example.com" is stored
    // in the same form but with `matchHost` set, so it covers itself as well.
    if (host.substr(0, 2) == "*.") host = host.substr(1);
    bool matchHost = false;
    if (host[0] != '.') {
      matchHost = true;
      host = "." + host;
    }
    domains.push_back({host, port, matchHost});
  }

  // "localhost" and loopback addresses go direct whatever the rules say. Otherwise the first match
  // wins, and a target without a match uses the proxy.
  bool useProxy(const std::string& hostIn, const std::string& port) const {
    std::string host = ToLower(hostIn);
    if (host == "localhost") return false;
    auto ip = ParseIP(host);
    if (ip && ip->IsLoopback()) return false;
    if (all) return false;
    if (ip) {
      for (const auto& n : nets) {
        if (n.Contains(*ip)) return false;
      }
      for (const auto& m : ips) {
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
      }
    }
    for (const auto& d : domains) {
      bool suffix =
          host.size() >= d.host.size() && host.compare(host.size() - d.host.size(), d.host.size(), d.host) == 0;
      // The leading dot keeps the match on a label boundary: ".example.com" matches
      // "a.example.com" but not "badexample.com". If the port differs, the search goes on with the
      // next rule.
      if (suffix || (d.matchHost && host == d.host.substr(1))) {
        if (d.port.empty() || d.port == port) return false;
      }
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Dialer> FromEnvironment(std::shared_ptr<Dialer> direct) {
  // The first variable that yields a dialer wins. A value that does not parse, or whose scheme
  // FromURL refuses, is passed over in favour of the next one instead of failing.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = firstEnv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseUrl(value);
    if (!url) continue;
    auto socks = FromURL(&*url, direct);
    if (!socks) continue;
    std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
    if (noProxy.empty()) return *socks;
    auto perHost = std::make_shared<PerHost>(*socks, direct);
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return direct;
}

Result<std::unique_ptr<Conn>> PerHost::DialContext(CancelToken* cancel, const std::string& network,
                                                   const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error());
  // Only the host takes part in the choice; the chosen dialer gets the full address unchanged.
  return DialerForHost(hp->first)->DialContext(cancel, network, address);
}

// The result is owned by this PerHost and must not outlive it. Names are not resolved here, so a
// name whose address lies in a bypassed network does not match that network.
Dialer* PerHost::DialerForHost(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypassNetworks_) {
      if (n.Contains(*ip)) return bypass_.get();
    }
    for (const auto& b : bypassIPs_) {
      if (b == *ip) return bypass_.get();
    }
    return def_.get();
  }
  for (const auto& zone : bypassZones_) {
    if (host.size() >= zone.size() && host.substr(host.size() - zone.size()) == zone) return bypass_.get();
    // The zone's own name matches too: ".example.com" covers "example.com".
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const auto& h : bypassHosts_) {
    if (host == h) return bypass_.get();
  }
  return def_.get();
}

// Stores "example.com." as ".example.com". DialerForHost relies on the leading dot, both for its
// suffix test and when it strips the first character.
void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (zone.empty() || zone[0] != '.') zone = "." + zone;
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  bypassHosts_.push_back(std::move(host));
}

void PerHost::AddFromString(std::string_view text) {
  forEachEntry(text, [this](std::string_view entry) {
    // An entry with a slash is tried as a network and nothing else; a malformed one is dropped
    // without an error.
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = ParseCIDR(entry)) AddNetwork(*n);
    } else if (auto ip = ParseIP(entry)) {
      AddIP(*ip);
    } else if (entry.substr(0, 2) == "*.") {
      AddZone(std::string(entry.substr(1)));
    } else {
      AddHost(std::string(entry));
    }
  });
}

EnvProxyConfig EnvProxyConfigFromEnvironment() {
  EnvProxyConfig c;
  c.httpProxy = firstEnv("HTTP_PROXY", "http_proxy");
  c.httpsProxy = firstEnv("HTTPS_PROXY", "https_proxy");
  c.noProxy = firstEnv("NO_PROXY", "no_proxy");
  return c;
}

ProxyFunc EnvProxyFunc(const EnvProxyConfig& cfg) {
  // The list is parsed once, and copies of the returned function share the rules.
  auto rules = std::make_shared<NoProxyRules>(cfg.noProxy);
  return [cfg, rules](const Url& target) -> Result<std::optional<Url>> {
    std::string proxy = target.scheme == "https" ? cfg.httpsProxy : target.scheme == "http" ? cfg.httpProxy : "";
    if (proxy.empty()) return std::optional<Url>();
    if (!rules->useProxy(target.Hostname(), target.PortOrDefault())) return std::optional<Url>();
    auto u = ParseUrl(proxy);
    if (!u || u->scheme.empty() || u->host.empty()) {
      if (auto withScheme = ParseUrl("http://" + proxy)) return std::optional<Url>(std::move(*withScheme));
    }
    // The address may contain a user name and password, so it is redacted before it goes into the
    // message.
    if (!u) return Err("invalid proxy address \"" + RedactUrlText(proxy) + "\": " + u.error().message());
    return std::optional<Url>(std::move(*u));
  };
}

}  // namespace rdz::net
