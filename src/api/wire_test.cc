// The client over the real transport, against a bare local server whose
// every byte is scripted: what goes out and how each answer is taken.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/gzip.h"
#include "testkit/log_testing.h"
#include "testkit/net_testing.h"

namespace rdz::api {
namespace {

using ::testing::HasSubstr;

// Answers each connection's first request with the next scripted answer and
// closes; keeps what it received.
class Scripted {
 public:
  explicit Scripted(std::vector<std::string> answers)
      : answers_(std::move(answers)), server_([this](int fd) { serve(fd); }) {}
  // Returns a copy taken under the lock, because serve may be adding to the list on the server's
  // side.
  std::vector<std::string> Received() {
    std::lock_guard lock(mux_);
    return received_;
  }
  int port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }

 private:
  // Reads one whole request, stores it and only then answers, so a test that has its answer will
  // find the request in Received().
  void serve(int fd) {
    std::string head = testkit::ReadHead(fd);
    std::string request = head;
    auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) {
      // The name, colon and space are 16 characters; stoul stops at the carriage return behind the
      // digits.
      std::size_t n = std::stoul(head.substr(cl + 16));
      std::string body(n, '\0');
      std::size_t got = 0;
      // One read may bring only part of the body. A close or an error ends the loop early, and
      // only the bytes that arrived are kept.
      while (got < n) {
        ssize_t r = ::read(fd, body.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      request += body.substr(0, got);
    }
    std::string answer;
    {
      std::lock_guard lock(mux_);
      received_.push_back(request);
      // Once the script is used up the answer stays empty, so further connections close without
      // one.
      if (next_ < answers_.size()) answer = answers_[next_++];
    }
    testkit::SendAll(fd, answer);  // an empty answer: the connection just closes
    ::shutdown(fd, SHUT_WR);
  }
  std::mutex mux_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  std::vector<std::string> received_;
  // Declared last, so that the mutex, the answers and the list exist before a connection can call
  // serve.
  testkit::RawServer server_;
};

class WireTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> clientFor(const Scripted& s) {
    // A null RoundTripper selects the real transport in place of a test double.
    return NewClient("wire-token", nullptr, "http://127.0.0.1:" + std::to_string(s.port()) + "/api");
  }
};

TEST_F(WireTest, RequestBytesOnTheWire) {
  // The server takes one request per connection, so each answer says "Connection: close" to keep
  // the transport from reusing it. The answers are handed out in order: 200 to the event, 202 to
  // the series.
  Scripted s({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  auto c = clientFor(s);
  Event e;
  e.Type = "t";
  ASSERT_TRUE(c->Events.Create(e).ok());
  auto body = c->Metrics.GetSeriesCompressed({{9, {{"a.b", 120, {{0, 1.5}}}}}});
  ASSERT_TRUE(body.has_value());
  auto r = c->Metrics.AddSeriesCompressed(std::string_view(*body));
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.resp->status, "202 Accepted");

  auto got = s.Received();
  ASSERT_EQ(got.size(), 2u);
  std::string ev = got[0];
  auto split = ev.find("\r\n\r\n");
  // The head keeps the blank line at its end, so that its last header is also followed by "\r\n"
  // and the search below can find it.
  std::string head = ev.substr(0, split + 4);
  std::string sent = ev.substr(split + 4);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /api/v2/events HTTP/1.1");
  for (const std::string& h : std::vector<std::string>{"Accept: application/json", "Cache-Control: no-cache, no-store", "Pragma: no-cache",
                              "Authorization: Bearer wire-token", "User-Agent: " + UserAgent(),
                              "Content-Type: application/json", "Content-Encoding: gzip",
                              "Content-Length: " + std::to_string(sent.size())}) {
    // The line ends on both sides force a match of the whole line: "Content-Length: 12" would
    // otherwise be found in "Content-Length: 123".
    EXPECT_THAT(head, HasSubstr("\r\n" + h + "\r\n")) << h;
  }
  auto plain = base::GzipDecompress(sent, 1 << 20);
  ASSERT_TRUE(plain.has_value());
  // The event was created without a group, so the default filled in by Create must have reached
  // the wire.
  EXPECT_EQ(nlohmann::json::parse(*plain)["group"], "system");

  std::string series = got[1];
  split = series.find("\r\n\r\n");
  EXPECT_EQ(series.substr(0, series.find("\r\n")), "POST /api/v2/metrics/series HTTP/1.1");
  EXPECT_THAT(series.substr(0, split), HasSubstr("\r\nContent-Encoding: gzip\r\n"));
  EXPECT_EQ(series.substr(split + 4), *body);  // exactly the stored bytes

  auto st = c->GetStats();
  EXPECT_EQ(st.requests, 2u);
  // The kinds are keyed here by the first part of the path and count body bytes as sent, after
  // compression.
  EXPECT_EQ(st.kinds["events"], sent.size());
  EXPECT_EQ(st.kinds["metrics"], body->size());
}

// Each case gets its own server, client and logger, so connections, requests and warnings are
// counted from zero.
TEST_F(WireTest, AnswersAsTheyCome) {
  struct Case {
    const char* name;
    std::string answer;
    bool withPlace;
    std::string err;  // substring; empty: success
    int warnings;
    int status;  // 0: no answer expected
  };
  // 68 bytes in all: 6 before the run of 60 letters and 2 after it. The case below takes its
  // Content-Length from the string itself.
  const std::string json50 = R"({"k":")" + std::string(60, 'x') + R"("})";
  // An empty body without a declared length is a complete answer, but 5 declared bytes that never
  // come count as no answer at all, hence EOF and status 0. The "3 bytes" in the 500 case are the
  // "abc" that the loop sends.
  std::vector<Case> cases = {
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", true, "", 0, 204},
      {"200 empty, no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, "", 0, 200},
      {"200 declared length, empty", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "EOF", 0, 0},
      {"200 JSON nobody asked for",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json50.size()) + "\r\n\r\n" + json50, false, "", 1, 200},
      {"500 with body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", false,
       "HTTP Status Code: 500 Internal Server Error [sending 3 bytes]", 0, 500},
      {"302 not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n", false,
       "api-client does not follow HTTP redirects", 0, 302},
      {"no answer at all", "", false, "EOF", 0, 0},
  };
  for (const auto& c : cases) {
    Scripted s({c.answer});
    auto client = clientFor(s);
    auto warn = std::make_shared<testkit::RecordingLogger>();
    client->SetLog(warn);
    std::map<std::string, std::string> table;
    ResultPlace place = [&](const nlohmann::json& v) { return DecodeStringTable(v, table); };
    auto r = client->makeRequest("POST", "/x", {}, stream::Over("abc", "text/plain", "", false),
                                 c.withPlace ? place : nullptr);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.err->message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.err->message(), HasSubstr(c.err)) << c.name;
    }
    // 0 stands for a missing response, so one comparison covers both whether an answer came and
    // its code.
    EXPECT_EQ(r.resp.has_value() ? r.resp->statusCode : 0, c.status) << c.name;
    EXPECT_EQ(static_cast<int>(warn->Lines().size()), c.warnings) << c.name;
    EXPECT_EQ(s.accepted(), 1) << c.name;  // nothing followed, nothing retried elsewhere
    auto st = client->GetStats();
    EXPECT_EQ(st.requests, 1u) << c.name;
    // The 3 bytes of "abc" are counted even when the request fails or no answer comes back.
    EXPECT_EQ(st.kinds["x"], 3u) << c.name;
  }
}

}  // namespace
}  // namespace rdz::api
