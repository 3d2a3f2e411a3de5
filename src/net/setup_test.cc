#include "net/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/digest.h"
#include "base/panic.h"
#include "net/ca_bundle.h"
#include "net/dial.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/net_testing.h"
#include "testkit/transport_testing.h"

namespace rdz::net {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::RawServer;

uint32_t uptimeFive() { return 5; }

// Clears every proxy variable.
class Env : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy",
                          "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(n);
    }
  }
};

// An HTTP server (or plain-http proxy) that answers "ok" to every request
// and records the request lines.
class OkServer {
 public:
  OkServer()
      : srv_([this](int fd) {
          for (;;) {
            std::string head = testkit::ReadHead(fd);
            if (head.empty()) return;
            {
              std::lock_guard<std::mutex> l(mu_);
              lines_.push_back(head.substr(0, head.find("\r\n")));
            }
            testkit::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        }) {}
  std::string addr() const { return srv_.addr(); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  RawServer srv_;
};

Result<Response> fetch(const std::string& url, Duration timeout = 0s) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return DefaultClient()->Do(r);
}

TEST_F(Env, SetupErrorsInstallNothing) {
  auto before = ProcessTransport();
  struct Case {
    const char* setting;
    const char* err;
  };
  const Case cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"myproxy:3128", "unknown scheme myproxy"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://h:65536", "proxy: invalid port in h:65536"},
      {"socks5:///", "proxy: invalid URL"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://agent:PASSWORD@proxy:3128x",
       "parse \"http://agent:xxxxx@proxy:3128x\": invalid port \":3128x\" after host"},
  };
  for (const auto& c : cases) {
    auto e = NetSetup(c.setting, false, false);
    ASSERT_FALSE(e.ok()) << c.setting;
    EXPECT_EQ(e->message(), c.err);
  }
  EXPECT_EQ(ProcessTransport(), before);
}

TEST_F(Env, DirectWithTimeouts) {
  OkServer srv;
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_EQ(DefaultClient()->timeout(), 60s);
  EXPECT_NE(dynamic_cast<LogTransport*>(ProcessTransport().get()), nullptr);
  {
    LogCapture logs;
    auto r = fetch("http://" + srv.addr() + "/a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(logs.Count("dial;"), 0);  // read/write time-outs off: no wrapper
  }
  ASSERT_TRUE(NetSetup("", false, false, NetOptions{30s}).ok());
  LogCapture logs;
  ASSERT_TRUE(fetch("http://" + srv.addr() + "/b"));
  EXPECT_EQ(logs.Count("addr:" + srv.addr() + " tout:30s} dial;"), 1) << logs.All();
  ProcessTransport()->CloseIdleConnections();
  EXPECT_EQ(logs.Count("addr:" + srv.addr() + " tout:30s} close;"), 1) << logs.All();
}

TEST_F(Env, ExplicitHttpProxyExceptLinkLocal) {
  OkServer proxy;
  ASSERT_TRUE(NetSetup("http://" + proxy.addr(), false, false).ok());
  auto r = fetch("http://api.invalid/v2/x?y=1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(proxy.lines().size(), 1u);
  EXPECT_EQ(proxy.lines()[0], "GET http://api.invalid/v2/x?y=1 HTTP/1.1");
  // Link-local addresses go direct, whatever answers there.
  (void)fetch("http://169.254.0.1:9/", 500ms);
  EXPECT_EQ(proxy.lines().size(), 1u);
}

TEST_F(Env, AutoUsesEnvironmentHttpProxies) {
  OkServer proxy;
  OkServer target;
  setenv("HTTP_PROXY", proxy.addr().c_str(), 1);  // no scheme: http
  setenv("NO_PROXY", "excluded.invalid", 1);
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  ASSERT_TRUE(fetch("http://api.invalid/p"));
  EXPECT_EQ(proxy.lines().size(), 1u);
  EXPECT_FALSE(fetch("http://excluded.invalid/p"));  // direct: no such host
  // Loopback targets never use the proxy.
  ASSERT_TRUE(fetch("http://" + target.addr() + "/direct"));
  EXPECT_EQ(proxy.lines().size(), 1u);
  EXPECT_EQ(target.lines().size(), 1u);

  // An http URL in ALL_PROXY is not a SOCKS proxy: the HTTP variables rule.
  setenv("ALL_PROXY", ("http://" + proxy.addr()).c_str(), 1);
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  ASSERT_TRUE(fetch("http://api.invalid/q"));
  EXPECT_EQ(proxy.lines().size(), 2u);
}

TEST_F(Env, SocksFromEnvironmentAndSetting) {
  testkit::Microsocks socks("u", "p");
  ASSERT_TRUE(socks.ok()) << "microsocks did not start";
  OkServer target;
  OkServer httpProxy;
  setenv("ALL_PROXY", ("socks5://u:p@" + socks.addr()).c_str(), 1);
  setenv("HTTP_PROXY", httpProxy.addr().c_str(), 1);  // not consulted with a SOCKS proxy
  for (const std::string& setting : std::vector<std::string>{"auto", "socks5://u:p@" + socks.addr()}) {
    ASSERT_TRUE(NetSetup(setting, false, false, NetOptions{30s, false, &uptimeFive}).ok()) << setting;
    LogCapture logs;
    auto r = fetch("http://" + target.addr() + "/s");
    ASSERT_TRUE(r) << setting << ": " << r.error().message();
    // The connection the wrapper labels is the one to the SOCKS5 proxy.
    EXPECT_EQ(logs.Count("addr:" + socks.addr() + " tout:30s} dial;"), 1) << logs.All();
  }
  EXPECT_EQ(target.lines().size(), 2u);
  EXPECT_EQ(httpProxy.lines().size(), 0u);
}

TEST_F(Env, EmbeddedCertificatesWithSkipVerify) {
  EXPECT_GT(CountPemCertificates(EmbeddedCaBundle()), 100);
  // (Verification against the embedded roots is covered by the transport's
  // TLS tests; here: the set-up keeps the accept-any switch with them.)
  ASSERT_TRUE(NetSetup("", true, true).ok());
  auto lt = std::dynamic_pointer_cast<LogTransport>(ProcessTransport());
  ASSERT_TRUE(lt);
  auto tls = std::dynamic_pointer_cast<Transport>(lt->inner())->tls();
  EXPECT_TRUE(tls->InsecureSkipVerify());
  loadCaRootCerts();  // the second load does nothing
  try {
    loadCaRootCertsFrom("not a certificate", *tls);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "invalid PEM");
  }
}

TEST_F(Env, CancelRequestWarnings) {
  auto t = std::make_shared<LogTransport>(std::make_shared<Transport>(TransportSettings{}), true);
  Request r;
  r.url = "https://api.invalid/v2/series?x=1";
  LogCapture logs;
  t->CancelRequest(r);
  EXPECT_TRUE(r.cancel->Canceled());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.All();
  EXPECT_EQ(lines[0].rfind("[WARN] ", 0), 0u);
  EXPECT_NE(lines[0].find("] Cancelling request with uri \"/v2/series?x=1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] Request with uri \"/v2/series?x=1\" successfully cancelled after "), std::string::npos)
      << lines[1];
}

// Decodes the hex text of a stack dump line.
std::string dumpText(const std::string& line) {
  size_t start = line.find("pid[");
  start = line.find("] ", start) + 2;
  std::string hex = line.substr(start, line.find_last_not_of('\n') + 1 - start);
  std::string text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return text;
}

TEST_F(Env, DumpStackWritesEveryThread) {
  LogCapture logs;
  dumpStack();
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO]"), std::string::npos);
  std::string text = dumpText(lines[0]);
  EXPECT_NE(text.find("thread "), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("[0x"), std::string::npos) << text;  // at least one frame
}

TEST_F(Env, HangingCancellationDumpsStacks) {
  // A transport whose cancellation outlasts the watchdog: it takes `d` of
  // the fake clock, whose timers (the watchdog) run as it moves.
  auto clock = std::make_shared<testkit::FakeClock>(base::WallTime(std::chrono::seconds(1765792800)));
  auto hanging = [clock](Duration d) {
    auto t = std::make_shared<testkit::ScriptedApi>();
    t->OnCancel([clock, d](const Request&) { clock->Advance(d); });
    return t;
  };
  Request r;
  r.url = "https://api.invalid/v2/check_in";
  {
    // Switch off: the same hang only logs the cancellation.
    LogTransport quiet(hanging(300ms), false, 100ms, clock);
    LogCapture logs;
    quiet.CancelRequest(r);
    EXPECT_EQ(logs.Lines().size(), 2u) << logs.All();
  }
  LogTransport t(hanging(1500ms), true, 100ms, clock);
  LogCapture logs;
  t.CancelRequest(r);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u) << logs.All();
  EXPECT_NE(lines[0].find("Cancelling request"), std::string::npos);
  EXPECT_NE(dumpText(lines[1]).find("thread "), std::string::npos);
  EXPECT_NE(lines[2].find("successfully cancelled after 1.5"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace rdz::net
