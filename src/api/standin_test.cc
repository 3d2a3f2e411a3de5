// Runs tools/api_standin as a child process and talks to it through the API
// client over real loopback connections.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::api {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// A RoundTripper over cpp-httplib's client: one connection per request, no
// redirects followed, answers returned as they came.
class HttplibDoer : public net::RoundTripper {
 public:
  // An empty caFile leaves the library's own certificate settings in place, which is enough for
  // plain http.
  explicit HttplibDoer(std::string caFile = "") : caFile_(std::move(caFile)) {}
  Result<net::Response> RoundTrip(const net::Request& req) override {
    auto schemeEnd = req.url.find("://");
    auto pathStart = req.url.find('/', schemeEnd + 3);
    std::string origin = req.url.substr(0, pathStart);
    httplib::Client cli(origin);
    if (!caFile_.empty()) cli.set_ca_cert_path(caFile_.c_str());
    cli.set_follow_location(false);
    // The body stays as received, so that it still agrees with the declared length and the
    // headers.
    cli.set_decompress(false);
    cli.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(req.timeout).count());
    httplib::Request hreq;
    hreq.method = req.method;
    hreq.path = req.url.substr(pathStart);
    for (const auto& [k, v] : req.headers.entries()) hreq.headers.emplace(k, v);
    hreq.body = std::string(req.body);
    httplib::Response hres;
    httplib::Error err = httplib::Error::Success;
    // Only a missing answer is an error here; a 502 or 401 is returned as a normal response for
    // the client to judge.
    if (!cli.send(hreq, hres, err)) return Err("request failed: " + httplib::to_string(err));
    net::Response out;
    out.statusCode = hres.status;
    out.status = std::to_string(hres.status) + " " + hres.reason;
    for (const auto& [k, v] : hres.headers) out.headers.Add(k, v);
    out.body = hres.body;
    // -1 says that the answer declared no length.
    out.contentLength = hres.has_header("Content-Length") ? std::stoll(hres.get_header_value("Content-Length")) : -1;
    return out;
  }

 private:
  std::string caFile_;
};

class StandinTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> connect(const testkit::StandinProcess& s, const std::string& token,
                                  const std::string& scheme = "http", const std::string& ca = "") {
    return NewClient(token, std::make_shared<HttplibDoer>(ca),
                     scheme + "://127.0.0.1:" + std::to_string(s.port()) + "/api");
  }
  // Reads (set null) or changes the stand-in's faults through its control
  // endpoint; returns its state.
  json control(const testkit::StandinProcess& st, const json& set, const std::string& token = "t") {
    httplib::Client cli("127.0.0.1", st.port());
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    auto r = set.is_null() ? cli.Get("/api/_control", h) : cli.Post("/api/_control", h, set.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    // Parsing is set not to throw, so a malformed body gives a discarded value rather than ending
    // the test with an exception.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // The fixture outlives the processes started in a test body, so the directory is still there
  // while they write their record or certificate files.
  testkit::TempDir dir_;
};

std::vector<HostMetrics> someSeries(uint64_t host, int n, uint32_t start) {
  std::vector<HostMetrics> l = {{host, {}}};
  for (int i = 0; i < n; ++i) {
    MetricSeries s{"m." + std::to_string(i), start, {}};
    for (uint32_t x = 0; x < 60; ++x) s.Points.push_back({x, 0.5 * x + i});
    l[0].Metrics.push_back(std::move(s));
  }
  return l;
}

// Calls the operations one after another, then compares what the process printed, what it recorded
// and the totals it gives at its end. The order of the calls matters, because the recorded lines
// are checked by index.
TEST_F(StandinTest, AcceptsEveryOperationRecordsAndTotals) {
  auto rec = dir_ / "rec.jsonl";
  testkit::StandinProcess s(RDZ_API_STANDIN, {"--token", "sekrit", "--record", rec, "--config", "a=1", "--config",
                                              "log-level=5", "--totals"});
  ASSERT_GT(s.port(), 0);
  auto c = connect(s, "sekrit");

  // The body is kept because its size must show up in the printed line, along with 3 series of 60
  // points, which is 180 points.
  auto body = c->Metrics.GetSeriesCompressed(someSeries(7, 3, 1700000040));
  ASSERT_TRUE(body.has_value());
  auto r = c->Metrics.AddSeriesCompressed(std::string_view(*body));
  ASSERT_TRUE(r.ok()) << r.err->message();
  ASSERT_TRUE(c->Metrics.AddSeriesCompressed(someSeries(7, 1, 1700000100)).ok());
  EXPECT_TRUE(c->Agents.CheckIn(7, "ru-dedezorude", AgentStatus{1, "v", 2, "s", 3, {{"sender", "OK", "", 3}}}).ok());
  auto cfg = c->Agents.GetConfig(7, "ru-dedezorude");
  ASSERT_TRUE(cfg.result.ok()) << cfg.result.err->message();
  EXPECT_EQ(cfg.values, (std::map<std::string, std::string>{{"a", "1"}, {"log-level", "5"}}));
  ConfigData data;
  data.Elems["secret-token"] = {"abc", "cli", true};
  EXPECT_TRUE(c->Agents.ReportConfig(7, "ru-dedezorude", data).ok());
  EXPECT_TRUE(c->Agents.SendProfile(7, "ru-dedezorude", "cpu", "profile-bytes").ok());
  Event e;
  e.Type = "Agent Startup";
  e.Host = 7;
  EXPECT_TRUE(c->Events.Create(e).ok());

  // The event is posted last, so once its line is out the lines of the earlier requests can be
  // checked as well.
  std::string out = s.WaitFor("event host=7");
  EXPECT_THAT(out, HasSubstr("series hosts=7 series=3 points=180 bytes=" + std::to_string(body->size()) + " -> 200"));
  EXPECT_THAT(out, HasSubstr("checkin host=7 agent=ru-dedezorude"));
  EXPECT_THAT(out, HasSubstr("profile host=7 agent=ru-dedezorude type=cpu"));

  std::ifstream in(rec);
  std::vector<json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
  // One line per request: two series posts, the check-in, the config read, the config report, the
  // profile and the event. That puts the report at index 4 and the profile at index 5.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["kind"], "series");
  EXPECT_EQ(lines[0]["points"], 180);
  // The last point of m.2 is 0.5 * 59 + 2 = 31.5, which a double holds exactly, so plain equality
  // works.
  EXPECT_EQ(lines[0]["body"][0]["metrics"][2]["points"][59]["Y"], 0.5 * 59 + 2);
  EXPECT_EQ(lines[4]["kind"], "config-report");
  // The value "abc" was replaced by MaskConfig before the report was sent.
  EXPECT_EQ(lines[4]["body"]["Elems"]["secret-token"]["value"], "secret");
  EXPECT_EQ(lines[5]["body"], "cHJvZmlsZS1ieXRlcw==");

  // The totals are looked for only after the process has stopped, so the output is fetched a
  // second time.
  EXPECT_EQ(s.Stop(), 0);
  out = s.Output();
  // m.0 was in both posts, giving 120 points and 2 * 885 = 1770. m.2 was only in the first, giving
  // 60 points and 1005.
  EXPECT_THAT(out, HasSubstr("total 7 m.0 points=120 sum=1770\n"));
  EXPECT_THAT(out, HasSubstr("total 7 m.2 points=60 sum=1005\n"));
}

// The faults are switched on one after another in a single process, and the counts at the end
// cover all the posts made on the way. Adding or removing a post changes those numbers.
TEST_F(StandinTest, InjectedFaults) {
  testkit::StandinProcess s(RDZ_API_STANDIN, {"--token", "t", "--fail-next", "1", "--fail-status", "502", "--quiet"});
  auto good = connect(s, "t");
  auto series = someSeries(1, 1, 60);

  // The one failure asked for on the command line hits this post; the next one passes. A refused
  // post gives both an answer and an error.
  auto r = good->Metrics.AddSeriesCompressed(series);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->statusCode, 502);
  EXPECT_THAT(r.err->message(), HasSubstr("HTTP Status Code: 502 Bad Gateway [sending "));
  EXPECT_TRUE(good->Metrics.AddSeriesCompressed(series).ok());

  auto bad = NewClient("wrong", std::make_shared<HttplibDoer>(), good->baseURL());
  r = bad->Metrics.AddSeriesCompressed(series);
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->statusCode, 401);

  // A share of one half fails every second series post.
  control(s, {{"fail_share", 0.5}, {"fail_status", 503}});
  std::vector<int> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(good->Metrics.AddSeriesCompressed(series).resp->statusCode);
  EXPECT_EQ(codes, (std::vector<int>{200, 503, 200, 503}));

  // The share goes back to 0 so that a 503 cannot hide the 413. The header and trailer of gzip
  // alone take 18 bytes, so a series body is sure to exceed 20.
  control(s, {{"fail_share", 0}, {"max_body", 20}});
  r = good->Metrics.AddSeriesCompressed(series);
  ASSERT_TRUE(r.resp.has_value());
  EXPECT_EQ(r.resp->statusCode, 413);

  // Lifts the size limit again and drops one connection without an answer. One close is enough for
  // a failure with this RoundTripper, unlike in ThroughTheProcessTransport.
  control(s, {{"max_body", 0}, {"close_next", 1}});
  r = good->Metrics.AddSeriesCompressed(series);
  EXPECT_FALSE(r.resp.has_value());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(good->Metrics.AddSeriesCompressed(series).ok());

  control(s, {{"delay_ms", 300}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(good->Metrics.AddSeriesCompressed(series).ok());
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  json st = control(s, json());
  // Eleven posts arrived, counting those refused with 401, 413, 502 or 503 and the one that was
  // cut off. Five were accepted: the one after the 502, two of the four under the half share, the
  // one after the close and the delayed one. Each carried one series.
  EXPECT_EQ(st["requests"]["series"], 11);
  EXPECT_EQ(st["series"], 5);
}

TEST_F(StandinTest, ServesHttpsWithAGeneratedCertificate) {
  auto cert = dir_ / "cert.pem";
  testkit::StandinProcess s(RDZ_API_STANDIN, {"--tls", "--write-cert", cert, "--quiet"});
  // The certificate that the process wrote is what this client trusts, so the file must exist by
  // the time of the first request.
  auto c = connect(s, "any", "https", cert);
  EXPECT_TRUE(c->Metrics.AddSeriesCompressed(someSeries(3, 2, 120)).ok());
  // The same server with an unusable CA file must fail, which shows that the success above came
  // from checking the certificate and not from skipping the check.
  auto untrusted = NewClient("any", std::make_shared<HttplibDoer>("/nonexistent.pem"), c->baseURL());
  EXPECT_FALSE(untrusted->Metrics.AddSeriesCompressed(someSeries(3, 2, 120)).ok());
}

TEST_F(StandinTest, ThroughTheProcessTransport) {
  testkit::StandinProcess s(RDZ_API_STANDIN, {"--token", "t", "--config", "x=y", "--quiet"});
  // the network module's transport, kept-alive connections
  auto c = NewClient("t", nullptr, "http://127.0.0.1:" + std::to_string(s.port()) + "/api");
  // Three posts of two series each, starting at 0, 60 and 120, make the 6 series counted at the
  // end.
  for (int i = 0; i < 3; ++i) {
    auto r = c->Metrics.AddSeriesCompressed(someSeries(5, 2, 60u * static_cast<uint32_t>(i)));
    ASSERT_TRUE(r.ok()) << r.err->message();
  }
  auto cfg = c->Agents.GetConfig(5, "ru-dedezorude");
  ASSERT_TRUE(cfg.result.ok()) << cfg.result.err->message();
  EXPECT_EQ(cfg.values, (std::map<std::string, std::string>{{"x", "y"}}));
  // The transport sends a request again, once, on a fresh connection when a
  // kept-alive one ends without an answer; so two closes make one failure.
  control(s, {{"close_next", 2}});
  auto r = c->Metrics.AddSeriesCompressed(someSeries(5, 1, 600));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.resp.has_value());
  // Still 3 * 2 = 6: the post that lost both its connections added nothing.
  EXPECT_EQ(control(s, json())["series"], 6);
}

TEST(StandinFlags, HelpExplainsEveryFlag) {
  testkit::StandinProcess s(RDZ_API_STANDIN, {"--help"});
  std::string out = s.WaitFor("Run-time");
  for (const char* flag : {"--listen", "--port", "--base-path", "--token", "--tls", "--cert", "--key", "--write-cert",
                           "--config", "--config-json", "--record", "--quiet", "--keep-alive", "--totals", "--fail-status",
                           "--fail-next", "--fail-share", "--delay", "--max-body", "--close-next", "/_control"}) {
    EXPECT_THAT(out, HasSubstr(flag));
  }
  // A port that is not a number ends the process with status 2, where a normal stop gives 0.
  testkit::StandinProcess bad(RDZ_API_STANDIN, {"--port", "x"});
  EXPECT_EQ(bad.Stop(), 2);
}

}  // namespace
}  // namespace rdz::api
