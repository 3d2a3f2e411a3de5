/*
 * Runs the transport, the client and the header fields against real sockets on the loopback
 * address. Well-formed traffic goes to the shared HTTP and HTTPS servers that servers() starts
 * once; broken, stalled or cut-off answers come from a RawServer whose handler writes the bytes
 * itself. Counted wraps the dial function, so a test can tell a reused connection from a new one
 * by the number of dials. The idle, header, handshake and client time-outs run on a fake clock,
 * while a connection's read time-out and the cancelling thread take real time.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/gzip.h"
#include "net/ca_bundle.h"
#include "net/dial.h"
#include "net/proxy.h"
#include "net/transport.h"
#include "net/setup.h"
#include "testkit/log_testing.h"
#include "testkit/net_testing.h"
#include "testkit/fake_clock_testing.h"

namespace rdz::net {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::RawServer;

// The local HTTP and HTTPS servers every test here talks to.
struct Servers {
  testkit::TempDir dir;
  testkit::Cert cert = testkit::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  testkit::Cert nameOnly = testkit::MakeSelfSignedCert({"localhost"}, {});
  std::unique_ptr<httplib::Server> http;
  std::unique_ptr<httplib::SSLServer> https, httpsNameOnly;
  int httpPort = 0, httpsPort = 0, httpsNameOnlyPort = 0;
  std::vector<std::thread> threads;

  Servers() {
    http = std::make_unique<httplib::Server>();
    https = std::make_unique<httplib::SSLServer>(dir.Write("c.pem", cert.certPem).c_str(),
                                                 dir.Write("k.pem", cert.keyPem).c_str());
    httpsNameOnly = std::make_unique<httplib::SSLServer>(dir.Write("c2.pem", nameOnly.certPem).c_str(),
                                                         dir.Write("k2.pem", nameOnly.keyPem).c_str());
    for (httplib::Server* s : {http.get(), static_cast<httplib::Server*>(https.get()),
                               static_cast<httplib::Server*>(httpsNameOnly.get())}) {
      routes(*s);
    }
    // The ports are bound here, before the threads start, so the numbers are known by the time a
    // test builds a URL. listen_after_bind blocks until the server stops, hence one thread per
    // server.
    httpPort = http->bind_to_any_port("127.0.0.1");
    httpsPort = https->bind_to_any_port("127.0.0.1");
    httpsNameOnlyPort = httpsNameOnly->bind_to_any_port("127.0.0.1");
    threads.emplace_back([this] { http->listen_after_bind(); });
    threads.emplace_back([this] { https->listen_after_bind(); });
    threads.emplace_back([this] { httpsNameOnly->listen_after_bind(); });
    // The constructor returns only when each server reports that it is running, so no test can
    // send a request too early.
    for (auto* s : {http.get(), static_cast<httplib::Server*>(https.get()),
                    static_cast<httplib::Server*>(httpsNameOnly.get())}) {
      while (!s->is_running()) usleep(1000);
    }
  }
  ~Servers() {
    // Stopping makes listen_after_bind return; without it the joins below would wait forever.
    http->stop();
    https->stop();
    httpsNameOnly->stop();
    for (auto& t : threads) t.join();
  }

  static void routes(httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // The answer repeats what reached the server: Via shows that a proxy forwarded the request,
      // and Accept-Encoding shows what the transport added by itself.
      res.set_header("X-Via", req.get_header_value("Via"));
      res.set_header("X-Accept-Encoding", req.get_header_value("Accept-Encoding"));
      res.set_header("X-Custom", req.get_header_value("X-Custom"));
      res.set_content(req.body, "application/octet-stream");
    });
  }

  std::string httpUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }
  std::string httpsUrl(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(httpsPort) + path;
  }
};

Servers& servers() {
  // Built on first use and never deleted, so the servers run until the process ends and the tests
  // share them.
  static Servers* s = new Servers;
  return *s;
}

// A transport whose dials are counted and recorded.
struct Counted {
  // Held through shared pointers because the dial function is copied into the settings and the
  // transport: each copy then updates the values the test reads, and keeps them alive itself.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> addrs = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  DialFunc wrap(DialFunc inner) {
    return [d = dials, a = addrs, m = mu, inner](CancelToken* c, const std::string& n, const std::string& addr) {
      // Counted before the inner dial runs, so a dial that fails counts too.
      ++*d;
      {
        std::lock_guard<std::mutex> l(*m);
        a->push_back(addr);
      }
      return inner(c, n, addr);
    };
  }
  DialFunc plain() {
    return wrap([](CancelToken* c, const std::string& n, const std::string& addr) {
      return DialTcp(c, n, addr, TcpOptions{5s, 0s});
    });
  }
};

std::shared_ptr<TlsConfig> trusting(const std::string& pem) {
  auto t = std::make_shared<TlsConfig>();
  EXPECT_EQ(t->SetRootsFromPem(pem), 1);
  return t;
}

// Leaves the method at its default "GET". Each call makes a new token, so cancelling one request
// does not touch the next.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(Transport, DirectHttp) {
  auto& s = servers();
  Transport t({});
  auto r = t.RoundTrip(get(s.httpUrl("/hello")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->body, "hello");
  // The server compressed it because the transport asked for gzip.
  EXPECT_TRUE(r->uncompressed);
  EXPECT_EQ(r->contentLength, -1);
  EXPECT_FALSE(r->headers.Has("Content-Encoding"));

  Request post;
  post.method = "POST";
  post.url = s.httpUrl("/echo");
  const std::string big(100000, 'b');  // the request borrows its body
  post.body = big;
  post.headers.Add("X-Custom", "v1");
  r = t.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().message();
  // The echoed body came back with its declared length of 100000, so it was not compressed on the
  // way, unlike "/hello" above.
  EXPECT_EQ(r->body, post.body);
  EXPECT_EQ(r->contentLength, 100000);
  EXPECT_EQ(r->headers.Get("X-Custom"), "v1");
  // The request set no Accept-Encoding; the "gzip" the server saw is the transport's own. The
  // lower-case name also goes through the case-blind lookup.
  EXPECT_EQ(r->headers.Get("x-accept-encoding"), "gzip");
}

TEST(Transport, RedirectsAreReturned) {
  Transport t({});
  auto r = t.RoundTrip(get(servers().httpUrl("/redirect")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/hello");
}

TEST(Transport, BadRequestsFailBeforeDialing) {
  Counted c;
  TransportSettings ts;
  ts.dial = c.plain();
  Transport t(ts);
  // One row is one bad request and the exact error text it must give. In the header value row, the
  // CR LF would end the field and let "Injected: 1" pass as a field of its own.
  struct Case {
    std::string method, url, header, value, err;
  };
  const Case cases[] = {
      {"GET", "ftp://h/", "", "", "unsupported protocol scheme \"ftp\""},
      {"GET", "http:///x", "", "", "no Host in request URL"},
      {"GE T", "http://h/", "", "", "invalid method \"GE T\""},
      {"GET", "http://h/", "X-A", "a\r\nInjected: 1", "invalid header field value for \"X-A\""},
      {"GET", "http://h/", "X A", "a", "invalid header field name \"X A\""},
  };
  for (const auto& k : cases) {
    Request r;
    r.method = k.method;
    r.url = k.url;
    // The rows about the URL or the method leave the header empty, and then none is added.
    if (!k.header.empty()) r.headers.Add(k.header, k.value);
    auto res = t.RoundTrip(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), k.err);
  }
  // No dial for any row shows that the checks run before a connection is opened.
  EXPECT_EQ(*c.dials, 0);
}

// The time-outs of these tests run on a fake clock.
std::shared_ptr<testkit::FakeClock> fakeClock() {
  return std::make_shared<testkit::FakeClock>(base::WallTime(1765792800s));
}

TEST(Transport, KeepAliveReuseAndIdleTimeout) {
  auto& s = servers();
  Counted c;
  TransportSettings ts;
  ts.dial = c.plain();
  ts.idleConnTimeout = 300ms;
  auto clock = fakeClock();
  ts.clock = clock;
  Transport t(ts);
  for (int i = 0; i < 3; ++i) {
    auto r = t.RoundTrip(get(s.httpUrl("/hello")));
    ASSERT_TRUE(r) << r.error().message();
  }
  // One dial for three requests: the second and third went out on the connection the first one
  // left idle.
  EXPECT_EQ(*c.dials, 1);
  EXPECT_EQ(t.IdleConnections(), 1u);

  // This request still uses the kept connection but asks for its end, so none stays idle
  // afterwards. The request after it must dial, which takes the count from 1 to 2.
  Request close = get(s.httpUrl("/hello"));
  close.headers.Add("Connection", "close");
  ASSERT_TRUE(t.RoundTrip(close));
  EXPECT_EQ(t.IdleConnections(), 0u);
  ASSERT_TRUE(t.RoundTrip(get(s.httpUrl("/hello"))));
  EXPECT_EQ(*c.dials, 2);

  // The idle timer must be set before the clock moves, or the advance would not count towards it.
  // 299 ms leaves the connection in place, and one more makes the 300 ms of idleConnTimeout.
  clock->AwaitTimers(1);
  clock->Advance(299ms);
  EXPECT_EQ(t.IdleConnections(), 1u);
  clock->Advance(1ms);
  EXPECT_EQ(t.IdleConnections(), 0u);
  ASSERT_TRUE(t.RoundTrip(get(s.httpUrl("/hello"))));
  EXPECT_EQ(*c.dials, 3);

  // A TLS connection is kept as well: records the server sent after its
  // handshake do not count as an unasked answer.
  Counted tc;
  TransportSettings tls;
  tls.dial = tc.plain();
  tls.tls = trusting(s.cert.certPem);
  Transport tt(tls);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tt.RoundTrip(get(s.httpsUrl("/hello"))));
  EXPECT_EQ(*tc.dials, 1);
}

TEST(Transport, RetriesOnceWhenAKeptConnectionWasClosed) {
  // Answers one request per connection while claiming keep-alive.
  RawServer srv([](int fd) {
    // An empty head means that the client closed the connection without sending another request.
    if (testkit::ReadHead(fd).empty()) return;
    testkit::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
  });
  Counted c;
  TransportSettings ts;
  ts.dial = c.plain();
  Transport t(ts);
  for (int i = 0; i < 3; ++i) {
    auto r = t.RoundTrip(get("http://" + srv.addr() + "/"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  // The first request dials once. The second and third each find the kept connection ended and
  // need a new one, which makes 3, and the caller sees no error.
  EXPECT_EQ(*c.dials, 3);
}

TEST(Transport, AKeptConnectionThatEndsAfterAPostIsNotUsedTwice) {
  // Answers the first request of each connection; takes the second one and
  // closes without an answer, as a server that ends the connection while
  // the request is on its way does.
  std::atomic<int> posts{0};
  // Atomic because the handler counts on the server's side while the test reads the value.
  RawServer srv([&](int fd) {
    for (int n = 1;; ++n) {
      std::string head = testkit::ReadHead(fd);
      if (head.empty()) return;
      // Counted as soon as the head is read, before the connection is dropped, so a POST sent a
      // second time would show as 2.
      if (head.rfind("POST ", 0) == 0) ++posts;
      // n counts the requests of this connection: the first is answered, the second is read and
      // then left without an answer.
      if (n == 2) return;
      testkit::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Counted c;
  TransportSettings ts;
  ts.dial = c.plain();
  Transport t(ts);
  const std::string url = "http://" + srv.addr() + "/";
  ASSERT_TRUE(t.RoundTrip(get(url)));
  Request post;
  post.method = "POST";
  post.url = url;
  post.body = "series";
  auto r = t.RoundTrip(post);
  ASSERT_FALSE(r) << "a POST the server may have processed was sent again";
  // Closed with the body unread, the connection ends in a reset.
  EXPECT_TRUE(r.error().kind() == ErrorKind::kEOF || r.error().kind() == ErrorKind::kReset) << r.error().message();
  EXPECT_EQ(posts.load(), 1);
  // Still one dial: the POST went out on the connection the GET had left, and its failure was
  // handed to the caller instead of being tried on a new one.
  EXPECT_EQ(*c.dials, 1);

  // A GET may go out again, on a new connection.
  ASSERT_TRUE(t.RoundTrip(get(url)));
  // The GET before this one dialed connection 2 and left it idle. This one is the second request
  // there, gets no answer, and is sent again on connection 3, where it comes first and is
  // answered.
  r = t.RoundTrip(get(url));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*c.dials, 3);
}

TEST(Transport, AKeptConnectionClosedByTheServerIsNotReused) {
  std::mutex mu;
  // One promise for each of the two connections the test expects. They are declared before the
  // server, so they are destroyed after it.
  std::vector<std::promise<void>> closed(2);
  std::atomic<int> conns{0};
  RawServer srv([&](int fd) {
    int n = conns++;
    if (testkit::ReadHead(fd).empty()) return;
    testkit::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> l(mu);
    // The bound keeps an unexpected third connection from indexing past the vector; the dial count
    // below would report it.
    if (n < 2) closed[n].set_value();
  });
  Counted c;
  TransportSettings ts;
  ts.dial = c.plain();
  Transport t(ts);
  const std::string url = "http://" + srv.addr() + "/";
  ASSERT_TRUE(t.RoundTrip(get(url)));
  // Without this wait the POST could leave before the server has shut the connection down, and
  // would then fail as in the test above.
  closed[0].get_future().wait();
  Request post;
  post.method = "POST";
  post.url = url;
  auto r = t.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // The transport noticed the end of the kept connection before it sent anything on it, so even a
  // POST may go to a new connection, the second dial.
  EXPECT_EQ(*c.dials, 2);
}

TEST(Transport, Gzip) {
  std::string plain = "compressible " + std::string(5000, 'z');
  std::string packed = *base::GzipCompress(plain, 6);
  // A mebibyte of zeros packs into roughly a thousand bytes. Its Content-Length is thus far below
  // the limit of 100000 set below, and only a count of the decompressed bytes can refuse it. The
  // plain text above is 5013 bytes and passes.
  std::string bomb = *base::GzipCompress(std::string(1 << 20, '\0'), 9);
  RawServer srv([&](int fd) {
    for (;;) {
      std::string head = testkit::ReadHead(fd);
      if (head.empty()) return;
      // The path picks the body, so one server serves both the ordinary and the oversized case.
      const std::string& body = head.find("/bomb") != std::string::npos ? bomb : packed;
      testkit::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  TransportSettings ts;
  ts.maxResponseBodyBytes = 100000;
  Transport t(ts);
  auto r = t.RoundTrip(get("http://" + srv.addr() + "/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, plain);
  EXPECT_TRUE(r->uncompressed);
  // The declared length belonged to the packed bytes and no longer fits the body, so the length is
  // unknown and both header fields are gone.
  EXPECT_EQ(r->contentLength, -1);
  EXPECT_FALSE(r->headers.Has("Content-Length"));
  EXPECT_FALSE(r->headers.Has("Content-Encoding"));

  // A caller that asks for an encoding itself gets the bytes as sent.
  Request own = get("http://" + srv.addr() + "/");
  own.headers.Add("Accept-Encoding", "gzip");
  r = t.RoundTrip(own);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, packed);
  EXPECT_FALSE(r->uncompressed);
  EXPECT_EQ(r->contentLength, static_cast<int64_t>(packed.size()));

  r = t.RoundTrip(get("http://" + srv.addr() + "/bomb"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeds"), std::string::npos) << r.error().message();
}

TEST(Transport, MalformedAndTruncatedAnswers) {
  struct Case {
    std::string answer, err;
  };
  // The second row sends 5 of the 10 bytes it declares. In the third, "hello" fits the first
  // length, but the two lengths disagree, which is enough to refuse it. In the last, "zz" is not a
  // hexadecimal chunk size.
  const Case cases[] = {
      {"NOT HTTP\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed HTTP response"},
  };
  // Each row gets its own server and transport, so no kept connection carries over from one to the
  // next.
  for (const auto& c : cases) {
    RawServer srv([&](int fd) {
      testkit::ReadHead(fd);
      testkit::SendAll(fd, c.answer);
    });
    Transport t({});
    auto r = t.RoundTrip(get("http://" + srv.addr() + "/"));
    ASSERT_FALSE(r) << c.answer;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
  }
  // An answer without a length ends with the connection; 1xx answers are skipped.
  RawServer eof([](int fd) {
    testkit::ReadHead(fd);
    testkit::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 201 Created\r\n\r\nuntil close");
  });
  Transport t({});
  auto r = t.RoundTrip(get("http://" + eof.addr() + "/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "201 Created");
  EXPECT_EQ(r->body, "until close");
  // The end of the connection marked the end of the body, so nothing is left to reuse.
  EXPECT_EQ(t.IdleConnections(), 0u);
}

TEST(Transport, AResetIsNotTheEndOfABody) {
  // The body runs to the end of the connection, which is then reset.
  RawServer srv([](int fd) {
    testkit::ReadHead(fd);
    testkit::SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npart of a body");
    // Lingering on with a time of zero makes the close send a reset instead of an orderly end.
    // With an orderly end, "part of a body" would count as a complete body, since no length was
    // declared.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  Transport t({});
  auto r = t.RoundTrip(get("http://" + srv.addr() + "/"));
  ASSERT_FALSE(r) << "a reset connection gave " << r->status << " with body \"" << r->body << "\"";
  EXPECT_EQ(r.error().kind(), ErrorKind::kReset) << r.error().message();
  EXPECT_NE(r.error().message().find("Connection reset by peer"), std::string::npos) << r.error().message();
}

// Reads the request head, then sends `prefix` and stalls until the client goes.
std::function<void(int)> stallAfter(std::string prefix) {
  return [prefix](int fd) {
    testkit::ReadHead(fd);
    testkit::SendAll(fd, prefix);
    char b[64];
    // The loop ends when read gives 0, because the client closed, or -1 on an error; what the
    // client sends meanwhile is thrown away.
    while (::read(fd, b, sizeof b) > 0) {
    }
  };
}

TEST(Transport, ResponseHeaderTimeout) {
  RawServer srv(stallAfter(""));
  auto clock = fakeClock();
  TransportSettings ts;
  ts.responseHeaderTimeout = 200ms;
  ts.clock = clock;
  Transport t(ts);
  // The server never answers, so only the transport's timer can end the call; the 200 ms pass on
  // the fake clock.
  auto r = testkit::CallPastTimeout(*clock, 1, 200ms, [&] { return t.RoundTrip(get("http://" + srv.addr() + "/")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout awaiting response headers");
}

uint32_t uptimeFive() { return 5; }

TEST(Transport, StallMidResponseWithReadWriteTimeout) {
  RawServer srv(stallAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"));
  LogCapture logs;
  TransportSettings ts;
  // The 300 ms read time-out belongs to the dialed connection, which is given no clock, so this
  // test waits for it in real time.
  ts.dial = [](CancelToken* c, const std::string& n, const std::string& a) { return Dial(c, n, a, 5s, 300ms, &uptimeFive); };
  Transport t(ts);
  auto r = t.RoundTrip(get("http://" + srv.addr() + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
  EXPECT_EQ(logs.Count("addr:" + srv.addr() + " tout:300ms} read timeout, closing;"), 1) << logs.All();
  // The word occurs once in the whole log, so the line checked above is the only report of this
  // time-out.
  EXPECT_EQ(logs.Count("timeout"), 1) << logs.All();
}

TEST(Transport, CancelAndClientTimeout) {
  RawServer srv(stallAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"));
  auto t = std::make_shared<Transport>(TransportSettings{});
  Request req = get("http://" + srv.addr() + "/slow");
  std::thread canceller([&] {
    // Gives the request time to reach the server and stall. The outcome does not hang on it: a
    // token cancelled before the sending starts makes the request fail with the same error.
    std::this_thread::sleep_for(100ms);
    t->CancelRequest(req);
  });
  auto r = t->RoundTrip(req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request canceled");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  // A cancelled request stays cancelled.
  EXPECT_EQ(t->RoundTrip(req).error().message(), "request canceled");

  auto clock = fakeClock();
  // The requests below leave their own timeout at 0, so Client::Do takes the 200 ms given here.
  Client client(t, 200ms, clock);
  // get() runs inside the call and makes a new token; req above could not be used again, as its
  // token stays cancelled.
  r = testkit::CallPastTimeout(*clock, 1, 200ms, [&] { return client.Do(get("http://" + srv.addr() + "/slow?x=1")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"http://" + srv.addr() + "/slow?x=1\": request canceled (Client.Timeout exceeded)");

  RawServer quick([](int fd) {
    testkit::ReadHead(fd);
    testkit::SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  // The clock is not advanced during this call, so the client's timer cannot fire, and the same
  // client still serves requests after one timed out.
  r = client.Do(get("http://" + quick.addr() + "/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusCode, 204);
}

TEST(Transport, Tls) {
  auto& s = servers();
  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<TlsConfig> tls;
    const char* err;  // nullptr: success
  };
  auto insecure = std::make_shared<TlsConfig>();
  insecure->SetInsecureSkipVerify(true);
  // The embedded bundle replaces the roots, including the one trusted before.
  auto embedded = trusting(s.cert.certPem);
  loadCaRootCertsFrom(EmbeddedCaBundle(), *embedded);
  auto embeddedInsecure = std::make_shared<TlsConfig>();
  embeddedInsecure->SetInsecureSkipVerify(true);
  loadCaRootCertsFrom(EmbeddedCaBundle(), *embeddedInsecure);
  // Both URLs reach the same server with the same certificate; only the host that is checked
  // against it differs. The certificate lists localhost alone, so the address fails and the name
  // passes.
  std::string nameOnly = "https://127.0.0.1:" + std::to_string(s.httpsNameOnlyPort) + "/hello";
  std::string nameOnlyByName = "https://localhost:" + std::to_string(s.httpsNameOnlyPort) + "/hello";
  const Case cases[] = {
      {"trusted, by IP", s.httpsUrl("/hello"), trusting(s.cert.certPem), nullptr},
      {"trusted, by name", s.httpsUrl("/hello", "localhost"), trusting(s.cert.certPem), nullptr},
      {"system roots", s.httpsUrl("/hello"), std::make_shared<TlsConfig>(),
       "tls: failed to verify certificate: self-signed certificate"},
      {"embedded roots", s.httpsUrl("/hello"), embedded, "tls: failed to verify certificate: self-signed certificate"},
      {"embedded roots, accept any", s.httpsUrl("/hello"), embeddedInsecure, nullptr},
      {"accept any", s.httpsUrl("/hello"), insecure, nullptr},
      {"wrong address", nameOnly, trusting(s.nameOnly.certPem),
       "tls: failed to verify certificate: IP address mismatch"},
      {"right name", nameOnlyByName, trusting(s.nameOnly.certPem), nullptr},
      {"wrong address, accept any", nameOnly, insecure, nullptr},
      // An empty host name dials the local machine; there is no name to check.
      {"empty host", "https://:" + std::to_string(s.httpsPort) + "/hello", trusting(s.cert.certPem),
       "tls: no server name to verify the certificate against"},
  };
  for (const auto& c : cases) {
    // A new transport for each row means a new handshake under that row's settings; a connection
    // kept from an earlier row would skip the check.
    TransportSettings ts;
    ts.tls = c.tls;
    Transport t(ts);
    auto r = t.RoundTrip(get(c.url));
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->body, "hello") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(Transport, TlsHandshakeTimeout) {
  RawServer srv(stallAfter(""));  // takes the connection, never speaks TLS
  auto clock = fakeClock();
  TransportSettings ts;
  ts.tlsHandshakeTimeout = 200ms;
  ts.clock = clock;
  Transport t(ts);
  Request r = get("https://" + srv.addr() + "/");
  // The connection itself is accepted, so the dial succeeds, and what runs out is the time for the
  // handshake.
  auto res = testkit::CallPastTimeout(*clock, 1, 200ms, [&] { return t.RoundTrip(r); });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "TLS handshake timeout");
}

TEST(Transport, HttpProxy) {
  auto& s = servers();
  testkit::Tinyproxy proxy("puser", "ppass");
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start";
  std::string proxyAddr = "127.0.0.1:" + std::to_string(proxy.port());
  // Makes a proxy choice that gives the same proxy for every URL. The parsed URL is captured by
  // value, as the function outlives this call.
  auto through = [&](const std::string& userinfo) {
    Url pu = *ParseUrl(proxy.url(userinfo));
    return [pu](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(pu); };
  };
  Counted c;
  TransportSettings ts;
  ts.dial = c.plain();
  ts.proxy = through("puser:ppass");
  // Needed even behind the proxy: the TLS session runs through the tunnel to the HTTPS server, so
  // it is that server's certificate that gets checked.
  ts.tls = trusting(s.cert.certPem);
  Transport t(ts);

  Request post;
  post.method = "POST";
  post.url = s.httpUrl("/echo");
  post.body = "via proxy";
  auto r = t.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  // For plain HTTP the proxy forwards the request and adds a Via field, which "/echo" hands back
  // as X-Via.
  EXPECT_NE(r->headers.Get("X-Via").find("tinyproxy"), std::string::npos);

  r = t.RoundTrip(get(s.httpsUrl("/hello")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello");
  // Both requests dialed the proxy and never the server itself; the destination is named to the
  // proxy instead.
  for (const auto& a : *c.addrs) EXPECT_EQ(a, proxyAddr);

  TransportSettings bad = ts;
  bad.proxy = through("puser:wrong");
  Transport tb(bad);
  r = tb.RoundTrip(get(s.httpUrl("/hello")));
  // A plain HTTP request that the proxy refuses still has an answer, the proxy's own, so the call
  // succeeds and carries the refusing status.
  ASSERT_TRUE(r) << r.error().message();
  // tinyproxy refuses with 401 rather than 407.
  EXPECT_TRUE(r->statusCode == 401 || r->statusCode == 407) << r->status;
  r = tb.RoundTrip(get(s.httpsUrl("/hello")));
  // For HTTPS the refusal answers the CONNECT. No tunnel exists then, so no answer to the request
  // itself can come and the call fails.
  ASSERT_FALSE(r);
  // Finding the text at position 0 makes this a check of the beginning. It stops at "40" so that
  // 401 and 407 both match.
  EXPECT_EQ(r.error().message().rfind("proxy CONNECT to 127.0.0.1:" + std::to_string(s.httpsPort) + " failed: 40", 0),
            0u)
      << r.error().message();
}

TEST(Transport, Socks5Proxy) {
  auto& s = servers();
  testkit::Microsocks withAuth("suser", "spass");
  testkit::Microsocks open("", "");
  ASSERT_TRUE(withAuth.ok() && open.ok()) << "microsocks did not start";
  // The SOCKS dialers use this one to reach the proxy; the destination is then the proxy's to
  // dial.
  auto direct = std::make_shared<TimeoutCapableDialer>(5s);
  struct Case {
    const char* name;
    std::shared_ptr<Dialer> dialer;
    const char* err;
  };
  const Case cases[] = {
      {"with credentials", std::make_shared<Socks5Dialer>("suser", "spass", withAuth.addr(), direct), nullptr},
      {"without credentials", std::make_shared<Socks5Dialer>("", "", open.addr(), direct), nullptr},
      {"wrong password", std::make_shared<Socks5Dialer>("suser", "bad", withAuth.addr(), direct),
       "rejected username/password"},
      {"no credentials offered", std::make_shared<Socks5Dialer>("", "", withAuth.addr(), direct),
       "requires authentication"},
  };
  for (const auto& c : cases) {
    TransportSettings ts;
    ts.dial = DialFuncOf(c.dialer);
    ts.tls = trusting(s.cert.certPem);
    Transport t(ts);
    // The dialer hands over a plain byte stream, so HTTP and HTTPS must both work through it, and
    // a refused login must stop both in the same way.
    for (const auto& url : {s.httpUrl("/hello"), s.httpsUrl("/hello")}) {
      auto r = t.RoundTrip(get(url));
      if (c.err == nullptr) {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->body, "hello");
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
      }
    }
  }
  // A destination the proxy cannot reach.
  TransportSettings ts;
  ts.dial = DialFuncOf(std::make_shared<Socks5Dialer>("", "", open.addr(), direct));
  Transport t(ts);
  // FreePort gives a port where nothing is expected to listen, so the proxy itself accepts the
  // client but cannot connect onwards.
  auto r = t.RoundTrip(get("http://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/"));
  ASSERT_FALSE(r);
  // Only the fixed beginning is compared; the reason after the colon comes from the failed
  // connect.
  EXPECT_NE(r.error().message().find("proxy: SOCKS5 proxy at " + open.addr() + " failed to connect: "),
            std::string::npos)
      << r.error().message();
}

TEST(Header, CaseInsensitiveAndCanonicalNames) {
  Header h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  h.Add("X", "c");
  // Two fields match and the one added first wins.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-Type").size(), 2u);
  h.Set("content-TYPE", "z");
  // Set removed both earlier fields, "a" and "b", although their names were spelled differently,
  // and left one.
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"z"});
  h.Del("x");
  EXPECT_FALSE(h.Has("X"));

  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
  // The space is no token character, so the name comes back without any change of case.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace rdz::net
