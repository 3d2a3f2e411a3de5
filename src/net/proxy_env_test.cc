#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/log_testing.h"
#include "testkit/net_testing.h"

namespace rdz::net {
namespace {

using testkit::ScriptDialer;

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
};

TEST(FromEnvironment, Choices) {
  EnvGuard env;
  EXPECT_EQ(FromEnvironment(), DirectDialer());

  setenv("ALL_PROXY", "127.0.0.1:1081", 1);  // no scheme: read as socks
  std::shared_ptr<Dialer> d = FromEnvironment();
  auto* s = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "127.0.0.1:1081");
  EXPECT_EQ(s->forward(), DirectDialer());

  setenv("SOCKS_SERVER", "socks5://h:1:2:3", 1);  // unusable: passed over
  setenv("ALL_PROXY", "socks5://good:1082", 1);
  d = FromEnvironment();
  s = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "good:1082");

  unsetenv("SOCKS_SERVER");
  setenv("ALL_PROXY", "http://h:3128", 1);  // not SOCKS: passed over
  EXPECT_EQ(FromEnvironment(), DirectDialer());
  setenv("all_proxy", "socks5://lower:1083", 1);
  d = FromEnvironment();
  s = dynamic_cast<Socks5Dialer*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "lower:1083");

  setenv("no_proxy", "internal.example", 1);
  d = FromEnvironment();
  auto* ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->DialerForHost("internal.example"), DirectDialer().get());
  EXPECT_EQ(ph->DialerForHost("other.example"), ph->def().get());
}

TEST(PerHost, BypassRules) {
  auto def = std::make_shared<ScriptDialer>("");
  auto bypass = std::make_shared<ScriptDialer>("");
  PerHost p(def, bypass);
  p.AddFromString(" 10.0.0.0/8, 192.168.1.5 ,*.example.com,host.local., , bad/cidr, fd00::/8, *.dot.org.");
  struct Case {
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"10.1.2.3", true},        {"192.168.1.5", true}, {"192.168.1.6", false},    {"a.example.com", true},
      {"x.y.example.com", true}, {"example.com", true}, {"badexample.com", false}, {"host.local", true},
      {"host.local.", false},    {"fd00::5", true},     {"fe80::1", false},        {"Host.local", false},
      {"a.dot.org", true},       {"bad", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.DialerForHost(c.host), c.direct ? bypass.get() : def.get()) << c.host;
  }
  (void)p.Dial("tcp", "10.1.2.3:80");
  (void)p.Dial("tcp", "other:80");
  EXPECT_EQ(bypass->dials, 1);
  EXPECT_EQ(def->dials, 1);
  EXPECT_EQ(def->lastAddress, "other:80");
  EXPECT_FALSE(p.Dial("tcp", "noport"));
}

TEST(EnvProxyFunc, Rules) {
  EnvProxyConfig cfg;
  cfg.httpProxy = "http-proxy:3128";
  cfg.httpsProxy = "https://u:p@secure-proxy:8443";
  cfg.noProxy = "internal.example, .zone.example, 10.0.0.0/8, 192.168.1.1, exact.example:8080, *.star.example";
  auto f = EnvProxyFunc(cfg);
  struct Case {
    const char* target;
    const char* proxy;  // "" for none
  };
  const Case cases[] = {
      {"http://api.example/x", "http://http-proxy:3128"},
      {"https://api.example/x", "https://u:p@secure-proxy:8443"},
      {"https://localhost/x", ""},
      {"https://LOCALHOST:99/x", ""},
      {"https://127.0.0.9/x", ""},
      {"https://[::1]:8443/x", ""},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://zone.example/", "https://u:p@secure-proxy:8443"},
      {"https://b.zone.example/", ""},
      {"https://10.2.3.4/", ""},
      {"https://192.168.1.1/", ""},
      {"https://192.168.1.2/", "https://u:p@secure-proxy:8443"},
      {"http://exact.example:8080/", ""},
      {"http://exact.example/", "http://http-proxy:3128"},
      {"https://x.star.example/", ""},
      {"https://notinternal.example/", "https://u:p@secure-proxy:8443"},
  };
  for (const auto& c : cases) {
    auto r = f(*ParseUrl(c.target));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(*r ? (*r)->String() : "", c.proxy) << c.target;
  }
  EnvProxyConfig onlyHttp;
  onlyHttp.httpProxy = "http://p:1";
  EXPECT_FALSE(*EnvProxyFunc(onlyHttp)(*ParseUrl("https://api.example/")));
  EnvProxyConfig all;
  all.httpsProxy = "http://p:1";
  all.noProxy = "*";
  EXPECT_FALSE(*EnvProxyFunc(all)(*ParseUrl("https://api.example/")));
  EnvProxyConfig broken;
  broken.httpsProxy = "http://proxy\x7f";
  auto r = EnvProxyFunc(broken)(*ParseUrl("https://api.example/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid proxy address \"http://proxy\x7f\": parse \"http://proxy\x7f\": invalid control character in URL");
}

}  // namespace
}  // namespace rdz::net
