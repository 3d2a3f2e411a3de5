/*
 * Drives the API client through a scripted transport instead of a network, and checks what it
 * sends, what it makes of the answers and what it counts. A test queues answers with `Then`, calls
 * a service or makeRequest, and then compares the requests the transport recorded, the returned
 * result and the statistics. Answers are used up in call order, so the queueing must match the
 * calls that follow; a call with nothing queued still succeeds. The last test needs no transport
 * and checks the query and kind helpers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/gzip.h"
#include "testkit/log_testing.h"
#include "testkit/transport_testing.h"

namespace rdz::api {
namespace {

using ::testing::HasSubstr;

using net::Response;

// GoogleTest builds a new fixture for each test, so the recorded requests and this client's
// statistics start empty. The process-wide registry does not: it keeps the clients of earlier
// tests alive, with their counts.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = NewClient("tok-1", doer, "https://api.test.example/api"); }
  // Unpacks a recorded body, up to 1 MiB. On failure it records a test failure and returns "", so
  // a JSON parse of the result then throws.
  std::string gunzip(const std::string& b) {
    auto r = base::GzipDecompress(b, 1 << 20);
    EXPECT_TRUE(r.has_value());
    return r ? *r : "";
  }
  // Returns a new vector at each call, so an element kept for later must be copied: a reference
  // into the temporary would dangle.
  std::vector<testkit::ScriptedApi::Sent> sent() { return doer->Requests(); }
  std::shared_ptr<testkit::ScriptedApi> doer = std::make_shared<testkit::ScriptedApi>();
  std::shared_ptr<Client> client;
};

// The extra header is added before the first request and in odd case, to show that makeRequest
// puts names into canonical form as it copies them.
TEST_F(ClientTest, EventPostSendsHeadersGzippedJsonAndCountsCompressedSize) {
  client->Headers.emplace_back("x-extra-HEADER", "1");
  Event e;
  e.Type = "Agent Startup";
  auto r = client->Events.Create(e);
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(e.Group, "system");  // written back into the caller's record
  ASSERT_EQ(sent().size(), 1u);
  // The checks below read `s.body`. The request's own body is only a view of a buffer local to
  // makeRequest, which is gone by now.
  const auto s = sent()[0];
  EXPECT_EQ(s.req.method, "POST");
  EXPECT_EQ(s.req.url, "https://api.test.example/api/v2/events");
  EXPECT_EQ(s.req.timeout, std::chrono::seconds(60));
  // Content-Type and Content-Encoding are not among the client's Headers: makeRequest adds them
  // for each request, the second only when the body has an encoding.
  net::Header want = {{"Accept", "application/json"},       {"Cache-Control", "no-cache, no-store"},
                     {"Pragma", "no-cache"},               {"Authorization", "Bearer tok-1"},
                     {"User-Agent", UserAgent()},          {"X-Extra-Header", "1"},
                     {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  EXPECT_EQ(s.req.headers, want);
  EXPECT_THAT(UserAgent(), ::testing::EndsWith("/v0.2.4"));
  auto body = nlohmann::json::parse(gunzip(s.body));
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["type"], "Agent Startup");
  auto st = client->GetStats();
  EXPECT_EQ(st.requests, 1u);
  // The count is taken after compression, so it equals the size of the recorded gzip bytes, not of
  // the JSON text.
  EXPECT_EQ(st.kinds["events"], s.body.size());
  EXPECT_EQ(st.bytes, s.body.size());

  // A group the caller has set is kept; "system" only fills an empty one.
  Event g;
  g.Group = "x";
  client->Events.Create(g);
  EXPECT_EQ(nlohmann::json::parse(gunzip(sent()[1].body))["group"], "x");
}

TEST_F(ClientTest, AgentPathsMethodsAndBodies) {
  ConfigData cfg;
  // Each entry holds value, source and the sensitive mark. The table covers set, empty and absent
  // values, and names close to the "secret-" prefix, which must go out as they are.
  cfg.Elems["secret-"] = {"pw", "cli", true};
  cfg.Elems["secret-key"] = {"k", "", true};
  cfg.Elems["secret-empty"] = {"", "", false};
  cfg.Elems["secret-none"] = {std::nullopt, "", false};
  cfg.Elems["secret"] = {"plain", "", false};
  cfg.Elems["secrets-x"] = {"plain2", "", false};
  cfg.Elems["api-token"] = {"tok", "environ", true};  // marked sensitive: masked whatever its name
  doer->Then(Response{200, "200 OK", {}, "", -1});    // check-in
  doer->Then(Response{200, "200 OK", {}, R"({"ok":"yes"})", 12});  // report
  doer->Then(Response{200, "200 OK", {}, "", 0});                  // profile

  EXPECT_TRUE(client->Agents.CheckIn(42, "ru-dedezorude", AgentStatus{1, "v", 2, "s", 3, {}}).ok());
  auto rep = client->Agents.ReportConfig(42, "ru-dedezorude", cfg);
  EXPECT_TRUE(rep.ok()) << rep.err->message();
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty.
  EXPECT_TRUE(client->Agents.SendProfile(42, "ru-dedezorude", "heap", std::string("\x00\xff\x10pro", 6)).ok());

  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[0].req.url, "https://api.test.example/api/v2/hosts/42/agents/ru-dedezorude/checkin");
  EXPECT_EQ(sent()[1].req.method, "PUT");
  EXPECT_EQ(sent()[1].req.url,
            "https://api.test.example/api/v2/hosts/42/agents/ru-dedezorude/config/current?version=1");
  EXPECT_EQ(sent()[2].req.url, "https://api.test.example/api/v2/hosts/42/agents/ru-dedezorude/profiles/heap");
  // The binary profile travels as a JSON string in base64: six bytes make two groups of three,
  // hence eight characters without padding, inside quotes.
  EXPECT_EQ(gunzip(sent()[2].body), "\"AP8QcHJv\"");

  auto sentCfg = nlohmann::json::parse(gunzip(sent()[1].body))["Elems"];
  // A masked value is replaced by the word "secret", while an empty value stays "" and an absent
  // one stays null, so the receiver can still tell these apart.
  EXPECT_EQ(sentCfg["secret-"]["value"], "secret");
  EXPECT_EQ(sentCfg["secret-key"]["value"], "secret");
  EXPECT_EQ(sentCfg["secret-empty"]["value"], "");
  EXPECT_TRUE(sentCfg["secret-none"]["value"].is_null());
  EXPECT_EQ(sentCfg["secret"]["value"], "plain");
  EXPECT_EQ(sentCfg["secrets-x"]["value"], "plain2");
  EXPECT_EQ(sentCfg["api-token"]["value"], "secret");
  EXPECT_EQ(sentCfg["api-token"]["sensitive"], true);
  EXPECT_EQ(sentCfg["secret-"]["source"], "cli");
  EXPECT_EQ(*cfg.Elems["secret-"].Value, "pw");  // the caller's table keeps the real values
  // The kind is the first path segment only, so three different agent calls fall under "hosts".
  EXPECT_EQ(client->GetStats().kinds.count("hosts"), 1u);
}

TEST_F(ClientTest, GetConfigDecodesAnObjectOfStringsOnly) {
  struct Case {
    Response answer;
    bool ok;
    std::map<std::string, std::string> values;
  };
  // Every answer has length -1, meaning not declared. That is why the empty body in the last case
  // passes: makeRequest reports a missing value only when a length above 0 was declared.
  std::vector<Case> cases = {
      {{200, "200 OK", {}, R"({"a":"1","b":""})", -1}, true, {{"a", "1"}, {"b", ""}}},
      {{200, "200 OK", {}, R"({"a":1})", -1}, false, {}},
      {{200, "200 OK", {}, R"(["a"])", -1}, false, {}},
      {{200, "200 OK", {}, R"({"a":)", -1}, false, {}},
      {{200, "200 OK", {}, "", -1}, true, {}},
  };
  for (const auto& c : cases) {
    doer->Then(c.answer);
    auto a = client->Agents.GetConfig(7, "agent");
    EXPECT_EQ(a.result.ok(), c.ok) << c.answer.body;
    if (c.ok) {
      EXPECT_EQ(a.values, c.values);
    }
  }
  const auto s = sent()[0];
  EXPECT_EQ(s.req.method, "GET");
  EXPECT_EQ(s.req.url, "https://api.test.example/api/v2/hosts/7/agents/agent/config");
  // Even this GET carries a body, an empty JSON object, compressed like the others.
  EXPECT_EQ(gunzip(s.body), "{}");
}

TEST_F(ClientTest, AnswerHandling) {
  struct Case {
    const char* name;
    Response answer;
    bool withPlace;
    bool withLog;
    std::string err;  // substring; empty: no error
    int warnings;
  };
  // Puts a newline, a quote and a backslash within the first 50 bytes, so that the warning's
  // preview has to replace one and escape two.
  std::string big(80, 'a');
  big[3] = '\n';
  big[4] = '"';
  big[5] = '\\';
  // Declared length decides what an empty body means: 0 skips decoding, -1 is accepted and 5 is an
  // EOF error. With status 500 the undecodable "oops" goes unreported, because the status error
  // came first. The 302 counts as a redirect only through its Location header.
  std::vector<Case> cases = {
      {"204 no body", {204, "204 No Content", {}, "", 0}, true, true, "", 0},
      {"200 no length empty", {200, "200 OK", {}, "", -1}, true, true, "", 0},
      {"200 declared length empty", {200, "200 OK", {}, "", 5}, true, true, "EOF", 0},
      {"200 body no place, log", {200, "200 OK", {}, big, 80}, false, true, "", 1},
      {"200 body no place, no log", {200, "200 OK", {}, big, 80}, false, false, "", 0},
      {"500 with body", {500, "500 Internal Server Error", {}, "{\"e\":1}", 7}, false, true,
       "HTTP Status Code: 500 Internal Server Error [sending 14 bytes]", 0},
      {"500 with place", {500, "500 Internal Server Error", {}, "oops", 4}, true, true,
       "HTTP Status Code: 500 Internal Server Error [sending 14 bytes]", 0},
      {"302", {302, "302 Found", {{"Location", "https://elsewhere/"}}, "", 0}, false, true,
       "api-client does not follow HTTP redirects", 0},
      {"304 is just a status", {304, "304 Not Modified", {}, "", 0}, false, true, "HTTP Status Code: 304", 0},
  };
  for (const auto& c : cases) {
    // Made for each case, even one that runs without a log, so the count below starts at zero and
    // covers this case alone.
    auto warn = std::make_shared<testkit::RecordingLogger>();
    client->SetLog(c.withLog ? warn : nullptr);
    doer->Then(c.answer);
    std::map<std::string, std::string> table;
    ResultPlace place = [&](const nlohmann::json& v) { return DecodeStringTable(v, table); };
    // The stream does not ask for gzip, so its 14 bytes go out as they are; that is the 14 in the
    // expected error texts.
    auto r = client->makeRequest("POST", "/x/y", {}, stream::Over("0123456789abcd", "text/plain", "", false),
                                 c.withPlace ? place : nullptr);
    // An error status still leaves the response in the result, unlike a transport failure, which
    // leaves it empty.
    ASSERT_TRUE(r.resp.has_value()) << c.name;
    EXPECT_EQ(r.resp->statusCode, c.answer.statusCode) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.err->message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.err->message(), HasSubstr(c.err)) << c.name;
    }
    EXPECT_EQ(static_cast<int>(warn->Lines().size()), c.warnings) << c.name;
  }
  auto warn = std::make_shared<testkit::RecordingLogger>();
  client->SetLog(warn);
  doer->Then(Response{200, "200 OK", {}, big, 80});
  client->makeRequest("POST", "/x/y", {{"k", "v"}}, {}, nullptr);
  ASSERT_EQ(warn->Lines().size(), 1u);
  // The preview covers 50 source bytes: three letters, the newline shown as a dot, the escaped
  // quote and backslash, and 44 more letters. The escapes add characters without counting towards
  // the 50.
  EXPECT_EQ(warn->Lines()[0], "POST /x/y unexpected payload[80] \"aaa.\\\"\\\\" + std::string(44, 'a') + "\"");
  EXPECT_EQ(sent().back().req.url, "https://api.test.example/api/v2/x/y?k=v");
  // A request without a body still gets the default content type, and no Content-Encoding follows
  // it, so this is the last header.
  EXPECT_EQ(sent().back().req.headers.entries().back(),
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_TRUE(sent().back().body.empty());
}

TEST_F(ClientTest, HostileAnswersAreBoundedInSizeAndDepth) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // substring; empty: decoded
  };
  // The two quotes bring this to exactly 1048576 bytes, the largest answer accepted. One trailing
  // space makes it too large, so white space counts as well.
  const std::string longString = "\"" + std::string((1 << 20) - 2, 'v') + "\"";
  // The first case breaks both limits and must report the size, so size is checked before depth.
  // An object counts as a level: 64 arrays inside one make 65. The unfinished input must fail on
  // depth, not on syntax.
  std::vector<Case> cases = {
      {"an endless array opening", std::string(2 << 20, '['),
       "JSON answer of 2097152 bytes is larger than the limit of 1048576 bytes"},
      {"1 MiB and a byte", longString + " ", "larger than the limit"},
      {"1 MiB", longString, ""},
      {"deep", nested(65), "JSON answer nested deeper than 64 levels"},
      {"deep inside an object", R"({"a":)" + nested(64) + "}", "nested deeper than 64 levels"},
      {"deep and unfinished", std::string(100000, '['), "nested deeper than 64 levels"},
      {"64 levels", nested(64), ""},
      {"a syntax error", "[1,", "parse error"},
  };
  for (const auto& c : cases) {
    doer->Then(Response{200, "200 OK", {}, c.body, -1});
    // Shows that the result place is called only for a value that passed the size, depth and
    // syntax checks.
    bool decoded = false;
    auto r = client->makeRequest("GET", "/x", {}, {}, [&](const nlohmann::json&) -> Status {
      decoded = true;
      return OkStatus();
    });
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.err->message();
      EXPECT_TRUE(decoded) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.err->message(), HasSubstr(c.err)) << c.name;
      EXPECT_FALSE(decoded) << c.name;
    }
  }
}

// The dividing line is the call to the transport: an attempt that times out there counts with its
// bytes, while a failure in encoding, compression or URL checks leaves the statistics alone.
TEST_F(ClientTest, FailuresAreCountedOnlyOnceSent) {
  doer->Then(Err("dial tcp 127.0.0.1:1: i/o timeout", ErrorKind::kTimeout));
  auto r = client->Metrics.AddSeriesCompressed(std::string_view("0123456789"));
  EXPECT_FALSE(r.resp.has_value());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err->message(), HasSubstr("i/o timeout"));
  auto st = client->GetStats();
  EXPECT_EQ(st.requests, 1u);
  EXPECT_EQ(st.kinds["metrics"], 10u);

  // Failures before anything is sent are not counted.
  Event bad;
  bad.Score = std::nan("");
  EXPECT_FALSE(client->Events.Create(bad).ok());
  client->SetCompressionLevel(99);
  Event good;
  EXPECT_FALSE(client->Events.Create(good).ok());
  // Must be restored first: makeRequest compresses the body before it parses the URL, so the cases
  // below would otherwise fail on the level and never reach the URL check.
  client->SetCompressionLevel(-1);
  // Base URLs that do not parse, with an HTTP scheme or without one.
  for (const char* base : {"::not a url", "ftp://api.test.example/api", "https://api.test.example:port/api",
                           "https://[::1/api", "https://api.test.example/a%zz", "https://api.test.example/a\x7f"}) {
    SCOPED_TRACE(base);
    // Each bad URL gets its own client with its own statistics, but shares the transport, so the
    // final check on `sent()` also proves that none of these requests reached it.
    auto badUrl = NewClient("tok-1", doer, base);
    auto refused = badUrl->Events.Create(good);
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.resp.has_value());
    EXPECT_THAT(refused.err->message(), HasSubstr("parse "));
    EXPECT_EQ(badUrl->GetStats().requests, 0u);
  }
  EXPECT_EQ(client->GetStats().requests, 1u);
  EXPECT_EQ(sent().size(), 1u);
}

// The two overloads of AddSeriesCompressed must look alike on the wire: one passes on bytes
// already compressed, the other compresses the series itself. Neither body may be compressed
// twice.
TEST_F(ClientTest, SeriesBodyGoesOutUnchanged) {
  auto body = client->Metrics.GetSeriesCompressed({{5, {{"m", 60, {{0, 1}}}}}});
  ASSERT_TRUE(body.has_value());
  // The explicit string_view selects the overload that takes finished bytes.
  ASSERT_TRUE(client->Metrics.AddSeriesCompressed(std::string_view(*body)).ok());
  ASSERT_TRUE(client->Metrics.AddSeriesCompressed(std::vector<HostMetrics>{{5, {{"m", 60, {{0, 1}}}}}}).ok());
  ASSERT_EQ(sent().size(), 2u);
  for (const auto& s : sent()) {
    EXPECT_EQ(s.req.url, "https://api.test.example/api/v2/metrics/series");
    // Content-Type comes just before Content-Encoding, since makeRequest appends the two in that
    // order.
    EXPECT_EQ(s.req.headers.entries()[s.req.headers.entries().size() - 2].second, "application/json");
    EXPECT_EQ(s.req.headers.entries().back(), (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
  }
  EXPECT_EQ(sent()[0].body, *body);
  EXPECT_EQ(gunzip(sent()[1].body), gunzip(*body));
  EXPECT_EQ(client->GetStats().kinds["metrics"], body->size() + sent()[1].body.size());
}

// A POST gets a made-up "200 OK" before any encoding or counting, so the caller sees success
// although nothing was sent. A GET goes through and counts as usual.
TEST_F(ClientTest, ReadOnlyModeSendsOnlyReads) {
  client->SetReadOnly(true);
  Event e;
  auto r = client->Events.Create(e);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->statusCode, 200);
  EXPECT_EQ(r.resp->status, "200 OK");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(client->GetStats().requests, 0u);
  doer->Then(Response{200, "200 OK", {}, "{}", 2});
  EXPECT_TRUE(client->Agents.GetConfig(1, "a").result.ok());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(client->GetStats().requests, 1u);
}

TEST_F(ClientTest, PackageStatsSumEveryClient) {
  // The totals include clients left in the registry by earlier tests, so only differences between
  // two snapshots can be compared.
  auto before = ProcessStats();
  auto other = NewClient("tok-2", doer);
  ASSERT_TRUE(client->Metrics.AddSeriesCompressed(std::string_view("abc")).ok());
  ASSERT_TRUE(other->Metrics.AddSeriesCompressed(std::string_view("defgh")).ok());
  ASSERT_TRUE(other->makeRequest("GET", "x", {}, stream::Over("12", "t", "", false), nullptr).ok());
  auto after = ProcessStats();
  EXPECT_EQ(after.requests - before.requests, 3u);
  // The bodies are 3, 5 and 2 bytes: 8 under "metrics" from two clients, and 2 under "_" because
  // the path "x" has no leading slash.
  EXPECT_EQ(after.bytes - before.bytes, 10u);
  EXPECT_EQ(after.kinds["metrics"] - before.kinds["metrics"], 8u);
  EXPECT_EQ(after.kinds["_"] - before.kinds["_"], 2u);
}

TEST(ClientHelpers, QueryStringAndKind) {
  EXPECT_EQ(buildQueryString({}), "");
  // Keys sort by byte value, so "Z" (0x5A) precedes "a" (0x61). A space becomes "+", and "é" is
  // escaped as its two UTF-8 bytes.
  EXPECT_EQ(buildQueryString({{"b", "x y"}, {"a", "1&2=3"}, {"Z", "~._-/é"}}),
            "?Z=~._-%2F%C3%A9&a=1%262%3D3&b=x+y");

  struct KindCase {
    const char* path;
    const char* kind;
  };
  // A path without a leading slash, or with an empty first segment as in "//a", falls under "_". A
  // single segment runs to the end of the path.
  for (auto c : std::vector<KindCase>{{"", "_"},
                                      {"x", "_"},
                                      {"/", "_"},
                                      {"//a", "_"},
                                      {"metrics", "_"},
                                      {"/events", "events"},
                                      {"/metrics/series", "metrics"},
                                      {"/hosts/1/agents/a/config/current?version=1", "hosts"}}) {
    EXPECT_EQ(RequestKind(c.path), c.kind) << c.path;
  }
}

}  // namespace
}  // namespace rdz::api
