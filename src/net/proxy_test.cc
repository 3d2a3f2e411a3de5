#include "net/proxy.h"

#include <gtest/gtest.h>

#include "testkit/log_testing.h"
#include "testkit/net_testing.h"

namespace rdz::net {
namespace {

using testkit::ScriptConn;
using testkit::ScriptDialer;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kGreetNoAuth = bytes({5, 0});
const std::string kOkV4 = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
const std::string kP = "proxy:1080";

TEST(Socks5, ExchangeBytes) {
  struct Case {
    const char* name;
    std::string user, password, dest, script, written;
  };
  const std::string longUser(256, 'u');
  const Case cases[] = {
      {"credentials and a name", "user", "pw", "example.com:443",
       bytes({5, 2}) + bytes({1, 0}) + kOkV4,
       bytes({5, 2, 0, 2}) + bytes({1, 4}) + "user" + bytes({2}) + "pw" + bytes({5, 1, 0, 3, 11}) + "example.com" +
           bytes({1, 0xbb})},
      {"no credentials, IPv4, bound name of length 0", "", "", "10.1.2.3:8080",
       kGreetNoAuth + bytes({5, 0, 0, 3, 0, 0x1f, 0x90}), bytes({5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90})},
      {"IPv6 destination and bound address", "", "", "[2001:db8::1]:1",
       kGreetNoAuth + bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}),
       bytes({5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"IPv4-mapped IPv6 goes as IPv4", "", "", "[::ffff:1.2.3.4]:2", kGreetNoAuth + kOkV4,
       bytes({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 2})},
      {"user name of 256 bytes offers no authentication", longUser, "pw", "1.2.3.4:2", kGreetNoAuth + kOkV4,
       bytes({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 2})},
      {"proxy picks no authentication although offered", "user", "pw", "1.2.3.4:2", kGreetNoAuth + kOkV4,
       bytes({5, 2, 0, 2, 5, 1, 0, 1, 1, 2, 3, 4, 0, 2})},
  };
  for (const auto& c : cases) {
    auto fwd = std::make_shared<ScriptDialer>(c.script + "tunnel");
    Socks5Dialer d(c.user, c.password, kP, fwd);
    auto conn = d.Dial("tcp", c.dest);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    EXPECT_EQ(fwd->conn->written, c.written) << c.name;
    EXPECT_EQ(fwd->lastNetwork, "tcp");
    EXPECT_EQ(fwd->lastAddress, kP);
    char buf[16];
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(std::string(buf, *n), "tunnel") << c.name;
    EXPECT_FALSE(fwd->conn->closed);
  }
}

TEST(Socks5, Failures) {
  struct Case {
    std::string user, dest, script, err;
  };
  const std::string at = "SOCKS5 proxy at " + kP;
  std::vector<Case> cases = {
      {"", "h:1", "", "proxy: failed to read greeting from " + at + ": EOF"},
      {"", "h:1", bytes({5}), "proxy: failed to read greeting from " + at + ": unexpected EOF"},
      {"", "h:1", bytes({4, 0}), "proxy: " + at + " has unexpected version 4"},
      {"", "h:1", bytes({5, 255}), "proxy: " + at + " requires authentication"},
      {"u", "h:1", bytes({5, 2}), "proxy: failed to read authentication reply from " + at + ": EOF"},
      {"u", "h:1", bytes({5, 2, 1, 1}), "proxy: " + at + " rejected username/password"},
      // Methods and versions the client did not ask for.
      {"", "h:1", bytes({5, 2, 1, 0}), "proxy: " + at + " chose authentication method 2, which was not offered"},
      {"u", "h:1", bytes({5, 1}) + kOkV4, "proxy: " + at + " chose authentication method 1, which was not offered"},
      {"u", "h:1", bytes({5, 2, 5, 0}) + kOkV4,
       "proxy: " + at + " has unexpected version 5 in its authentication reply"},
      {"", "h:1", kGreetNoAuth + bytes({4, 0, 0, 1, 1, 2, 3, 4, 0, 80}),
       "proxy: " + at + " has unexpected version 4 in its connect reply"},
      {"", "h:1", kGreetNoAuth + bytes({5, 0, 0}), "proxy: failed to read connect reply from " + at + ": unexpected EOF"},
      {"", "h:1", kGreetNoAuth + bytes({5, 0, 0, 7}), "proxy: got unknown address type 7 from " + at},
      {"", "h:1", kGreetNoAuth + bytes({5, 0, 0, 3}), "proxy: failed to read domain length from " + at + ": EOF"},
      {"", "h:1", kGreetNoAuth + bytes({5, 0, 0, 1, 1, 2}), "proxy: failed to read address from " + at + ": unexpected EOF"},
      {"", "h:1", kGreetNoAuth + bytes({5, 0, 0, 3, 2, 'a', 'b', 0}), "proxy: failed to read port from " + at + ": unexpected EOF"},
      {"", "h:abc", kGreetNoAuth, "proxy: failed to parse port number: abc"},
      {"", "h:0", kGreetNoAuth, "proxy: port number out of range: 0"},
      {"", "h:65536", kGreetNoAuth, "proxy: port number out of range: 65536"},
      {"", "nohostport", kGreetNoAuth, "address nohostport: missing port in address"},
  };
  const char* texts[] = {"general failure",    "connection forbidden", "network unreachable",
                         "host unreachable",   "connection refused",   "TTL expired",
                         "command not supported", "address type not supported"};
  for (int code = 1; code <= 8; ++code) {
    cases.push_back({"", "h:1", kGreetNoAuth + bytes({5, code, 0, 1}),
                     "proxy: " + at + " failed to connect: " + texts[code - 1]});
  }
  cases.push_back({"", "h:1", kGreetNoAuth + bytes({5, 42, 0, 1}), "proxy: " + at + " failed to connect: unknown error"});
  for (const auto& c : cases) {
    auto fwd = std::make_shared<ScriptDialer>(c.script);
    Socks5Dialer d(c.user, "p", kP, fwd);
    auto conn = d.Dial("tcp", c.dest);
    ASSERT_FALSE(conn) << c.err;
    EXPECT_EQ(conn.error().message(), c.err);
    EXPECT_TRUE(fwd->conn->closed) << c.err;
  }
}

TEST(Socks5, FailsBeforeSendingWhatCannotBeSent) {
  auto fwd = std::make_shared<ScriptDialer>(kGreetNoAuth);
  Socks5Dialer d("", "", kP, fwd);
  auto udp = d.Dial("udp", "h:1");
  EXPECT_EQ(udp.error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(fwd->dials, 0);

  std::string longName(256, 'a');
  auto r = d.Dial("tcp", longName + ":80");
  EXPECT_EQ(r.error().message(), "proxy: destination hostname too long: " + longName);
  EXPECT_EQ(fwd->conn->written, bytes({5, 1, 0}));  // the greeting only

  auto writeFails = std::make_shared<ScriptDialer>("");
  writeFails->conn->failWrites = true;
  Socks5Dialer w("", "", kP, writeFails);
  EXPECT_EQ(w.Dial("tcp", "h:1").error().message(),
            "proxy: failed to write greeting to SOCKS5 proxy at proxy:1080: write: broken pipe");
}

TEST(HttpConnect, Exchange) {
  struct Case {
    const char* name;
    std::string proxy, script;
    const char* err;  // nullptr: a tunnel
  };
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  const Case cases[] = {
      {"tunnel", "http://p:3128", ok, nullptr},
      {"tunnel with credentials", "http://us%20er:pw@p:3128", ok, nullptr},
      {"refused", "http://p:3128", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxy CONNECT to h:443 failed: 407 Proxy Authentication Required"},
      {"talks too early", "http://p:3128", ok + "x", "proxy CONNECT to h:443: unexpected data after the response"},
      {"closes", "http://p:3128", "", "proxy CONNECT to h:443: EOF"},
      {"not HTTP", "http://p:3128", "SSH-2.0\r\n\r\n", "proxy CONNECT to h:443: malformed HTTP response"},
  };
  for (const auto& c : cases) {
    auto fwd = std::make_shared<ScriptDialer>(c.script);
    HttpConnectDialer d(*ParseUrl(c.proxy), fwd, {});
    auto conn = d.Dial("tcp", "h:443");
    EXPECT_EQ(fwd->lastAddress, "p:3128") << c.name;
    if (c.err != nullptr) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().message().substr(0, std::string(c.err).size()), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    std::string auth = d.proxy().hasUser ? "Proxy-Authorization: Basic dXMgZXI6cHc=\r\n" : "";
    EXPECT_EQ(fwd->conn->written, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n" + auth + "\r\n") << c.name;
    ASSERT_TRUE(WriteAll(**conn, "through").ok());
    EXPECT_TRUE(fwd->conn->written.ends_with("\r\n\r\nthrough")) << c.name;
  }
  HttpConnectDialer d(*ParseUrl("http://p:3128"), std::make_shared<ScriptDialer>(""), {});
  EXPECT_EQ(d.Dial("udp", "h:1").error().message(), "proxy: no support for HTTP proxy connections of type udp");
}

TEST(FromURL, Table) {
  struct Case {
    const char* url;  // nullptr: no URL
    const char* addr;  // nullptr: error expected
    const char* result;  // the address, or the error
  };
  const Case cases[] = {
      {nullptr, nullptr, "proxy: invalid URL"},
      {"socks5:///x", nullptr, "proxy: invalid URL"},
      {"//h:1", nullptr, "proxy: invalid URL"},
      {"socks5://h", "h:1080", ""},
      {"socks://u:p@10.0.0.1:9050", "10.0.0.1:9050", ""},
      {"socks5://[::1]", "[::1]:1080", ""},
      {"socks5://h:0", nullptr, "proxy: invalid port in h:0"},
      {"socks5://h:65536", nullptr, "proxy: invalid port in h:65536"},
      {"socks5://h:", nullptr, "proxy: invalid port in h:"},
      {"socks5://::1", nullptr, "proxy: invalid Host ::1"},
      {"http://h:3128", nullptr, "proxy: unknown scheme: http"},
  };
  auto direct = DirectDialer();
  for (const auto& c : cases) {
    std::optional<Url> u;
    if (c.url) {
      auto p = ParseUrl(c.url);
      ASSERT_TRUE(p) << c.url;
      u = *p;
    }
    auto d = FromURL(u ? &*u : nullptr, direct);
    if (c.addr == nullptr) {
      ASSERT_FALSE(d) << (c.url ? c.url : "null");
      EXPECT_EQ(d.error().message(), c.result);
      continue;
    }
    ASSERT_TRUE(d) << c.url << ": " << d.error().message();
    auto* s = dynamic_cast<Socks5Dialer*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->forward(), direct);
  }
  auto creds = ParseUrl("socks5://us%20er:p%40ss@h:1");
  auto d = FromURL(&*creds, direct);
  auto* s = dynamic_cast<Socks5Dialer*>(d->get());
  EXPECT_EQ(s->user(), "us er");
  EXPECT_EQ(s->password(), "p@ss");
}

}  // namespace
}  // namespace rdz::net
