#include "net/setup.h"

#include <mutex>

#include "base/digest.h"
#include "base/duration.h"
#include "base/quote.h"
#include "log/log.h"
#include "net/ca_bundle.h"
#include "net/dial.h"
#include "net/proxy.h"
#include "net/proxy_env.h"
#include "net/stack_dump.h"

namespace rdz::net {
namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<RoundTripper> transport;
  std::shared_ptr<Client> client;
  std::shared_ptr<TlsConfig> tls;  // the installed transport's TLS settings
};

Installed& installed() {
  static Installed* s = [] {
    auto* i = new Installed;
    TransportSettings ts;
    ts.proxy = EnvProxyFunc(EnvProxyConfigFromEnvironment());
    auto t = std::make_shared<Transport>(std::move(ts));
    i->tls = t->tls();
    i->transport = t;
    i->client = std::make_shared<Client>(i->transport, Duration::zero());
    return i;
  }();
  return *s;
}

std::mutex gCaMu;
bool gCaLoaded = false;

std::string requestURI(const std::string& url) {
  auto u = ParseUrl(url);
  return u ? u->RequestURI() : url;
}

}  // namespace

std::shared_ptr<RoundTripper> ProcessTransport() {
  auto& s = installed();
  std::lock_guard<std::mutex> l(s.mu);
  return s.transport;
}

std::shared_ptr<Client> DefaultClient() {
  auto& s = installed();
  std::lock_guard<std::mutex> l(s.mu);
  return s.client;
}

void dumpStack() {
  auto stacks = AllThreadStacks();
  std::string text;
  if (!stacks) {
    log::Warnf("Error writing stackTrace: %s", stacks.error().message());
  } else {
    text = std::move(*stacks);
  }
  log::Print(base::HexEncode(text));
}

void LogTransport::CancelRequest(const Request& req) {
  const auto start = clock_->Monotonic();
  std::string uri = requestURI(req.url);
  log::Warnf("Cancelling request with uri %s", Quote(uri));
  std::shared_ptr<base::Timer> dog;
  if (stackDump_) dog = clock_->AfterFunc(watchdog_, [] { dumpStack(); });
  inner_->CancelRequest(req);
  if (dog) dog->Stop();
  log::Warnf("Request with uri %s successfully cancelled after %s", Quote(uri),
             FormatDuration(clock_->Monotonic() - start));
}

void loadCaRootCertsFrom(const std::string& pem, TlsConfig& config) {
  if (config.SetRootsFromPem(pem) == 0) throw Panic("invalid PEM");
}

void loadCaRootCerts() {
  std::lock_guard<std::mutex> l(gCaMu);
  if (gCaLoaded) return;
  gCaLoaded = true;
  std::shared_ptr<TlsConfig> tls;
  {
    auto& s = installed();
    std::lock_guard<std::mutex> sl(s.mu);
    tls = s.tls;
  }
  loadCaRootCertsFrom(EmbeddedCaBundle(), *tls);
}

Status NetSetup(const std::string& proxySetting, bool embeddedCerts, bool skipVerify, const NetOptions& options) {
  TransportSettings ts;
  ts.responseHeaderTimeout = kResponseHeaderTimeout;
  ts.tlsHandshakeTimeout = kTlsHandshakeTimeout;
  ts.idleConnTimeout = kIdleConnTimeout;
  ts.tls = std::make_shared<TlsConfig>();
  if (skipVerify) ts.tls->SetInsecureSkipVerify(true);
  ts.dial = [options](CancelToken* cancel, const std::string& network, const std::string& address) {
    return Dial(cancel, network, address, kDialTimeout, options.readWriteTimeout, options.uptime);
  };
  auto direct = std::make_shared<TimeoutCapableDialer>(kDialTimeout, options.readWriteTimeout, options.uptime);

  if (proxySetting == "auto") {
    std::shared_ptr<Dialer> env = FromEnvironment(direct);
    if (env == direct) {
      ts.proxy = EnvProxyFunc(EnvProxyConfigFromEnvironment());
    } else {
      ts.dial = DialFuncOf(env);
    }
  } else if (!proxySetting.empty()) {
    auto u = ParseUrl(proxySetting);
    if (!u) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      Url proxy = *u;
      ts.proxy = [proxy](const Url& target) -> Result<std::optional<Url>> {
        if (target.host.rfind("169.254.", 0) == 0) return std::optional<Url>();
        return std::optional<Url>(proxy);
      };
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto socks = FromURL(&*u, direct);
      if (!socks) return socks.error();
      ts.dial = DialFuncOf(*socks);
    } else {
      return Error("unknown scheme " + u->scheme);
    }
  }

  auto inner = std::make_shared<Transport>(std::move(ts));
  auto transport = std::make_shared<LogTransport>(inner, options.stackDumpOnCancel);
  {
    auto& s = installed();
    std::lock_guard<std::mutex> l(s.mu);
    s.transport = transport;
    s.tls = inner->tls();
  }
  if (embeddedCerts) loadCaRootCerts();
  {
    auto& s = installed();
    std::lock_guard<std::mutex> l(s.mu);
    s.client = std::make_shared<Client>(transport, kDefaultClientTimeout);
  }
  return OkStatus();
}

}  // namespace rdz::net
