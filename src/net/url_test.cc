#include "net/url.h"

#include <gtest/gtest.h>

#include "net/conn.h"
#include "net/http.h"
#include "net/proxy_env.h"

namespace rdz::net {
namespace {

TEST(ParseUrl, Forms) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* user;
    const char* password;
    const char* uri;
  };
  const Case cases[] = {
      {"https://api.example.com/api/v2/series?x=1", "https", "api.example.com", "", "", "/api/v2/series?x=1"},
      {"socks5://u%40x:p%3Aw@proxy:1080", "socks5", "proxy:1080", "u@x", "p:w", "/"},
      {"HTTP://[::1]:8080/a%20b", "http", "[::1]:8080", "", "", "/a%20b"},
      {"socks://10.0.0.1", "socks", "10.0.0.1", "", "", "/"},
      {"http://h/p#frag", "http", "h", "", "", "/p"},
      {"http://h/a b?q=\xc3\xa9", "http", "h", "", "", "/a%20b?q=%C3%A9"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->password, c.password) << c.in;
    EXPECT_EQ(u->RequestURI(), c.uri) << c.in;
  }
  auto v6 = ParseUrl("http://[fe80::1]:99/");
  EXPECT_EQ(v6->Hostname(), "fe80::1");
  EXPECT_EQ(v6->Port(), "99");
  auto opaque = ParseUrl("myproxy:3128");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "myproxy");
  EXPECT_TRUE(opaque->host.empty());
}

TEST(ParseUrl, Errors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h:12ab/", "parse \"http://h:12ab/\": invalid port \":12ab\" after host"},
      {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
      {"http://h/\n", "parse \"http://h/\n\": invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape in path"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.err);
  }
}

TEST(ParseUrl, RedactedHidesPassword) {
  auto u = ParseUrl("http://user:secret@proxy:3128");
  EXPECT_EQ(u->String(), "http://user:secret@proxy:3128");
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@proxy:3128");
}

TEST(ParseUrl, ErrorsHideThePassword) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"http://agent:PASSWORD@proxy:3128x", "parse \"http://agent:xxxxx@proxy:3128x\": invalid port \":3128x\" after host"},
      // The "/" ends the host early: the parser takes part of the password for a port.
      {"http://agent:PASS/WORD@proxy:3128", "parse \"http://agent:xxxxx@proxy:3128\": invalid port \":xxxxx\" after host"},
      {"http://agent:PASS@WORD@proxy/\n", "parse \"http://agent:xxxxx@proxy/\n\": invalid control character in URL"},
      {"agent:PASSWORD@proxy:3128\x7f", "parse \"agent:xxxxx@proxy:3128\x7f\": invalid control character in URL"},
      {"http://agent@proxy:3128x", "parse \"http://agent@proxy:3128x\": invalid port \":3128x\" after host"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.err);
  }
  // The same wherever a URL that does not parse reaches an error text.
  EnvProxyConfig cfg;
  cfg.httpProxy = "agent:PASSWORD@proxy:3128\x7f";
  auto p = EnvProxyFunc(cfg)(*ParseUrl("http://example.com/"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "invalid proxy address \"agent:xxxxx@proxy:3128\x7f\": "
            "parse \"agent:xxxxx@proxy:3128\x7f\": invalid control character in URL");
  Request req;
  req.url = "http://agent:PASSWORD@proxy:3128x/";
  EXPECT_EQ(RequestError(req, Error("failed")).message(), "Get \"http://agent:xxxxx@proxy:3128x/\": failed");
}

TEST(IP, ParseAndNetworks) {
  auto net = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.255.1.2")));
  EXPECT_FALSE(net->Contains(*ParseIP("11.0.0.1")));
  EXPECT_FALSE(net->Contains(*ParseIP("::1")));
  auto v6 = ParseCIDR("fd00::/8");
  EXPECT_TRUE(v6->Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
  EXPECT_FALSE(ParseIP("example.com"));
  EXPECT_TRUE(*ParseIP("::ffff:1.2.3.4") == *ParseIP("1.2.3.4"));
  EXPECT_TRUE(ParseIP("127.0.0.5")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
}

}  // namespace
}  // namespace rdz::net
