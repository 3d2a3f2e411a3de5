// api_standin: a local stand-in for the Norrith API, for tests, the demo and
// benchmarks.
//
// Serves the API's paths under a base path (default "/api") and "/v2" over
// HTTP or HTTPS (with a self-signed certificate it can generate), checks
// the bearer token, decodes what it receives, records every request as a
// JSON line and prints a short line per request on standard output. Faults
// can be injected from the command line and changed at run time through
// POST /_control. The first line on standard output is the listening port.
//
// Threading: requests are served by the HTTP library's worker threads; all
// shared state is behind one mutex. The main thread waits for signals.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/records.h"
#include "standin_common.h"

namespace {

using nlohmann::json;
using rdz::tools::dropConnection;

// Turns the command-line flags into a control object, passes it through the same function that
// handles run-time control, and then serves requests until a signal ends the process. An API
// request is classified by method and path, draws at most one injected fault under the lock, waits
// out any delay without the lock, and is counted, recorded and printed under the lock again at the
// end. Setup writes the shared state without locking, so it has to finish before the serving
// thread starts. After that, the helpers that change or list the state rely on their caller to
// hold the mutex, except the printing of totals, which locks for itself.
constexpr const char* kUsage = R"(usage: api_standin [flags]

A local stand-in for the Norrith API. Serves, under BASE/v2:
  POST /hosts/ID/agents/NAME/checkin          check-ins
  GET  /hosts/ID/agents/NAME/config           answers the configuration table
  PUT  /hosts/ID/agents/NAME/config/current   configuration reports
  POST /hosts/ID/agents/NAME/profiles/TYPE    profiles
  POST /events                                events
  POST /metrics/series                        series (gzip JSON, decoded)
The first line written to standard output is the listening port; then one
line per request: its kind, host, and for series the series and points.

Flags:
  --listen ADDR        address to listen on (default 127.0.0.1)
  --port N             port to listen on; 0 picks a free one (default 0)
  --base-path PATH     path prefix of the API (default /api)
  --token TOKEN        bearer token every request must carry; others get
                       401 (default: any token, or none, is accepted)
  --tls                serve HTTPS; without --cert/--key a self-signed
                       certificate for 127.0.0.1 and localhost is generated
  --cert FILE          PEM certificate to serve (with --key, implies --tls)
  --key FILE           PEM private key of --cert
  --write-cert FILE    write the served certificate (PEM) to FILE, so that
                       clients can trust it
  --config NAME=VALUE  a member of the table GetConfig answers (repeatable)
  --config-json FILE   a JSON object of strings GetConfig answers (merged
                       with --config)
  --record FILE        append one JSON line per request to FILE: time, kind,
                       method, path, status, bytes (as received), host,
                       agent, and the decoded body
  --quiet              no line per request on standard output
  --keep-alive SECS    how long an idle connection is kept open (default 60)
  --totals             on exit (SIGINT/SIGTERM) print the totals per series:
                       "total HOST NAME points=N sum=S"; SIGUSR1 prints them
                       at any time
Faults (all can be changed at run time, see below):
  --fail-status CODE   status code of injected failures (default 503)
  --fail-kind KIND     the kind of request that --fail-next and --fail-share
                       fail: series (default), checkin, event, config,
                       config-report or profile
  --fail-next N        answer the next N requests of --fail-kind with
                       --fail-status
  --fail-share F       answer a share F (0..1) of the requests of
                       --fail-kind with --fail-status, spread evenly (0.25:
                       every fourth)
  --delay DURATION     wait this long before answering any API request
                       (milliseconds, or with a unit: 250ms, 2s)
  --max-body BYTES     answer 413 to any request whose body (as received,
                       before decompression) is larger than BYTES
  --close-next N       close the connection of the next N series posts
                       without sending any answer
  --stall-next N       hold the next N series posts without any answer until
                       the client gives up (at most 120 s), then drop the
                       connection; their series are not counted. The line
                       "KIND -> stalling" is printed as a stall begins
  --stall-kind KIND    the kind of request --stall-next holds: series
                       (default), checkin, event, config, config-report or
                       profile
  --help               this text

Run-time control (needs the bearer token when --token is set):
  POST BASE/_control  with a JSON object of any of: "fail_status",
                      "fail_next", "fail_share", "delay_ms", "max_body",
                      "close_next", "stall_next", "stall_kind", "fail_kind", "config" (object of strings), and
                      "reset": true (clears faults and counters first).
                      Answers the state as GET does.
  GET  BASE/_control  the faults and counters: requests per kind, series,
                      points, bytes received.
  GET  BASE/_totals   the totals per series as JSON.
)";

// The defaults here are also the cleared state, because a reset assigns a fresh Faults. The "next"
// fields hold how many injections remain and are counted down by handleApi; 0 means off.
struct Faults {
  int failStatus = 503;
  uint64_t failNext = 0;
  double failShare = 0;
  // Running sum of failShare over the requests it applies to. A request fails when the sum reaches
  // 1, which spaces failures evenly instead of at random.
  double shareAcc = 0;
  int64_t delayMs = 0;
  uint64_t maxBody = 0;  // 0: no limit
  uint64_t closeNext = 0;
  uint64_t stallNext = 0;
  std::string stallKind = "series";  // the kind of request stalls are injected into
  std::string failKind = "series";  // the kind of request failures are injected into
};

// What one series has added up to over the accepted posts. A start of 0 in firstStart also stands
// for "not set yet", which handleApi relies on when it takes the minimum.
struct SeriesTotal {
  uint64_t points = 0;
  double sum = 0;
  uint32_t firstStart = 0;
  uint32_t lastStart = 0;
};

// The mutex is not recursive, so code that holds it must not call printTotals or lock again. The
// token and the quiet flag are set while flags are parsed and do not change afterwards.
struct State {
  std::mutex mux;
  Faults faults;
  std::map<std::string, std::string> config;
  std::map<std::string, uint64_t> requests;  // per kind
  uint64_t series = 0;
  uint64_t points = 0;
  uint64_t bytes = 0;
  // Keyed by host and then series name, so the same name on two hosts is totalled separately and
  // listings come out sorted by host, then name.
  std::map<std::pair<uint64_t, std::string>, SeriesTotal> totals;
  std::ofstream record;
  bool quiet = false;
  std::string token;
};

State g;

// Applies one control object to the faults; returns the error text.
std::string applyControl(const json& c) {
  if (!c.is_object()) return "control body must be a JSON object";
  Faults& f = g.faults;
  try {
    // The reset comes first so that one object can clear and set at once: {"reset": true,
    // "fail_next": 3} ends with three failures pending. The configuration table, the token and the
    // record file are untouched by it.
    if (c.value("reset", false)) {
      f = Faults{};
      g.requests.clear();
      g.series = g.points = g.bytes = 0;
      g.totals.clear();
    }
    if (c.contains("fail_status")) f.failStatus = c["fail_status"].get<int>();
    if (c.contains("fail_next")) f.failNext = c["fail_next"].get<uint64_t>();
    if (c.contains("fail_share")) {
      f.failShare = c["fail_share"].get<double>();
      // A new share starts a new cycle, so that the position of the first failure is predictable:
      // after setting 0.25, the fourth matching request fails whatever share was in force before.
      f.shareAcc = 0;
    }
    if (c.contains("delay_ms")) f.delayMs = c["delay_ms"].get<int64_t>();
    if (c.contains("max_body")) f.maxBody = c["max_body"].get<uint64_t>();
    if (c.contains("close_next")) f.closeNext = c["close_next"].get<uint64_t>();
    if (c.contains("stall_next")) f.stallNext = c["stall_next"].get<uint64_t>();
    if (c.contains("stall_kind")) f.stallKind = c["stall_kind"].get<std::string>();
    if (c.contains("fail_kind")) f.failKind = c["fail_kind"].get<std::string>();
    if (c.contains("config")) {
      // Built aside and moved in at the end, because a member that is not a string throws part way
      // through; the old table then stays whole. The new table replaces the old one, it is not
      // merged with it.
      std::map<std::string, std::string> cfg;
      for (const auto& [k, v] : c["config"].items()) cfg[k] = v.get<std::string>();
      g.config = std::move(cfg);
    }
  } catch (const json::exception& e) {
    return e.what();
  }
  if (f.failStatus < 100 || f.failStatus > 599) return "fail_status must be 100..599";
  if (f.failShare < 0 || f.failShare > 1) return "fail_share must be 0..1";
  if (f.delayMs < 0) return "delay_ms must not be negative";
  return {};
}

// The caller holds g.mux while requests are being served. The "next" values shown are what is
// left, not what was asked for: after fail_next 3 and one injected failure this shows 2.
json stateJson() {
  json j;
  const Faults& f = g.faults;
  j["faults"] = {{"fail_status", f.failStatus}, {"fail_next", f.failNext},   {"fail_share", f.failShare},
                 {"delay_ms", f.delayMs},       {"max_body", f.maxBody},     {"close_next", f.closeNext},
                 {"stall_next", f.stallNext},   {"stall_kind", f.stallKind}, {"fail_kind", f.failKind}};
  j["requests"] = g.requests;
  j["series"] = g.series;
  j["points"] = g.points;
  j["bytes"] = g.bytes;
  return j;
}

// The caller holds g.mux. Starting from json::array() makes an empty table come out as [] and not
// as null.
json totalsJson() {
  json arr = json::array();
  for (const auto& [key, t] : g.totals) {
    arr.push_back({{"host", key.first},
                   {"name", key.second},
                   {"points", t.points},
                   {"sum", t.sum},
                   {"first_start", t.firstStart},
                   {"last_start", t.lastStart}});
  }
  return arr;
}

// Takes the lock itself, so it must not be called with g.mux held. It runs in the main thread
// after sigwait returns, not in a signal handler, which is why it may lock and use stdio.
void printTotals() {
  std::lock_guard lock(g.mux);
  for (const auto& [key, t] : g.totals) {
    // Seventeen significant digits are enough to read the same double back, so a test can compare
    // sums exactly; 0.1 prints as 0.10000000000000001.
    std::printf("total %llu %s points=%llu sum=%.17g\n", static_cast<unsigned long long>(key.first),
                key.second.c_str(), static_cast<unsigned long long>(t.points), t.sum);
  }
  std::fflush(stdout);
}

// The size on the wire, which for gzip differs from req.body because the library has already
// decompressed that. The body's size is used only when Content-Length is absent, as with chunked
// requests, or does not parse.
uint64_t receivedBytes(const httplib::Request& req) {
  if (req.has_header("Content-Length")) {
    try {
      return std::stoull(req.get_header_value("Content-Length"));
    } catch (...) {
    }
  }
  return req.body.size();
}

void setJson(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// The kind is the string that fault selection, the request counters and the record all use. Host
// and agent stay empty for events and series, whose paths name neither.
struct Route {
  std::string kind;
  std::string host;
  std::string agent;
  std::string extra;  // profile type
};

// Matches the path after BASE/v2 together with the method; a known path with the wrong method
// gives nullopt too and is answered 404. For example, POST /hosts/42/agents/trace/profiles/cpu
// gives kind profile, host 42, agent trace and extra cpu.
std::optional<Route> route(const std::string& method, const std::string& rel) {
  // Static, so the expression is compiled once. The whole path has to match, so "config" standing
  // before "config/current" in the alternatives does not cut the longer path short.
  static const std::regex kAgent(R"(^/hosts/([0-9]+)/agents/([^/]+)/(checkin|config|config/current|profiles/([^/]+))$)");
  std::smatch m;
  if (method == "POST" && rel == "/events") return Route{"event", "", "", ""};
  if (method == "POST" && rel == "/metrics/series") return Route{"series", "", "", ""};
  if (std::regex_match(rel, m, kAgent)) {
    std::string what = m[3];
    if (what == "checkin" && method == "POST") return Route{"checkin", m[1], m[2], ""};
    if (what == "config" && method == "GET") return Route{"config", m[1], m[2], ""};
    if (what == "config/current" && method == "PUT") return Route{"config-report", m[1], m[2], ""};
    if (what.rfind("profiles/", 0) == 0 && method == "POST") return Route{"profile", m[1], m[2], m[4]};
  }
  return std::nullopt;
}

// Handles one request in three stages: decide on faults under the lock, answer, then count and
// record under the lock. The order of the answering branches is the order of precedence, so a bad
// token gives 401 even when the body is too large or the path is unknown.
void handleApi(const httplib::Request& req, httplib::Response& res, const std::string& base) {
  const auto t0 = std::chrono::system_clock::now();
  // The 3 is the length of "/v2", leaving the slash after it in place: with base "/api",
  // "/api/v2/events" is cut at 7 and becomes "/events". The registered pattern ensures the prefix
  // is there.
  std::string rel = req.path.substr(base.size() + 3);  // after BASE/v2
  auto r = route(req.method, rel);
  std::string kind = r ? r->kind : "unknown";
  const uint64_t bytes = receivedBytes(req);

  int64_t delayMs;
  bool close = false;
  bool stall = false;
  bool fail = false;
  int failStatus;
  uint64_t maxBody;
  bool authorized;
  {
    // Everything the decision needs is copied out in this block, so a control request arriving
    // during the delay affects later requests but not this one. Counting down under the lock also
    // keeps two parallel requests from using up the same injection.
    std::lock_guard lock(g.mux);
    Faults& f = g.faults;
    delayMs = f.delayMs;
    maxBody = f.maxBody;
    failStatus = f.failStatus;
    authorized = g.token.empty() || req.get_header_value("Authorization") == "Bearer " + g.token;
    // Unauthorized requests and oversized bodies use up no injected faults.
    if (authorized && (maxBody == 0 || bytes <= maxBody)) {
      // One chain, so a request uses up at most one fault. With one close and one stall pending
      // for series, the first post is closed and the second stalled.
      if (kind == "series" && f.closeNext > 0) {
        --f.closeNext;
        close = true;
      } else if (kind == f.stallKind && f.stallNext > 0) {
        --f.stallNext;
        stall = true;
      } else if (kind == f.failKind && f.failNext > 0) {
        --f.failNext;
        fail = true;
      } else if (kind == f.failKind && f.failShare > 0) {
        f.shareAcc += f.failShare;
        // The small tolerance absorbs rounding: ten additions of 0.1 give slightly less than 1,
        // and without it the tenth request would pass and the eleventh fail.
        if (f.shareAcc >= 1 - 1e-9) {
          // Subtracting 1 instead of clearing keeps the remainder, which holds the long-run share.
          // With 0.4 the sum goes 0.4, 0.8, 1.2 (fail, 0.2 left), 0.6, 1.0 (fail): two of five.
          f.shareAcc -= 1;
          fail = true;
        }
      }
    }
  }
  // Sleeps without the lock, so that a delay does not hold up other workers or the control
  // requests. It comes before any branch, so refused requests are delayed as well.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

  json rec = {{"time", std::chrono::duration<double>(t0.time_since_epoch()).count()},
              {"kind", kind},
              {"method", req.method},
              {"path", req.path},
              {"bytes", bytes}};
  if (r && !r->host.empty()) {
    rec["host"] = std::stoull(r->host);
    rec["agent"] = r->agent;
  }
  if (r && !r->extra.empty()) rec["profile_type"] = r->extra;
  std::string line;  // the human-readable line

  if (close) {
    dropConnection(req);
    res.status = 0;
    rec["status"] = "closed";
    line = "series -> connection closed";
  } else if (stall) {
    // Printed before the wait, since the usual line appears only once the client has gone; a test
    // can wait for this one to know that the stall has begun.
    if (!g.quiet) {
      std::printf("%s -> stalling\n", kind.c_str());
      std::fflush(stdout);
    }
    rdz::tools::waitForClientToLeave(req, 120000);
    dropConnection(req);
    res.status = 0;
    rec["status"] = "stalled";
    line = kind + " -> stalled until the client left";
  } else if (!authorized) {
    setJson(res, 401, {{"error", "unauthorized"}});
  } else if (maxBody > 0 && bytes > maxBody) {
    setJson(res, 413, {{"error", "request entity too large"}});
  } else if (!r) {
    setJson(res, 404, {{"error", "no such endpoint"}});
  } else if (fail) {
    setJson(res, failStatus, {{"error", "injected failure"}});
  } else if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "gzip") {
    setJson(res, 415, {{"error", "unsupported content encoding"}});
  } else {
    // The HTTP library has already undone the gzip content encoding.
    res.status = 200;
    if (kind == "series") {
      auto list = rdz::api::DecodeSeriesJson(req.body);
      if (!list) {
        setJson(res, 400, {{"error", list.error().message()}});
      } else {
        auto counts = rdz::api::CountSeries(*list);
        std::string hosts;
        // Held to the end of this block only. It has to be released before the lock at the end of
        // the function, which would otherwise deadlock on the same mutex.
        std::lock_guard lock(g.mux);
        g.series += counts.series;
        g.points += counts.points;
        for (const auto& h : *list) {
          hosts += (hosts.empty() ? "" : ",") + std::to_string(h.Host);
          for (const auto& s : h.Metrics) {
            auto& t = g.totals[{h.Host, s.Name}];
            // Without this the minimum on the next line would stay at the initial 0. Starts of
            // 1700, 1600 and 1800 then give a first start of 1600 and a last start of 1800.
            if (t.points == 0 && t.firstStart == 0) t.firstStart = s.StartTs;
            t.firstStart = std::min(t.firstStart, s.StartTs);
            t.lastStart = std::max(t.lastStart, s.StartTs);
            t.points += s.Points.size();
            for (const auto& p : s.Points) t.sum += p.Y;
          }
        }
        rec["series"] = counts.series;
        rec["points"] = counts.points;
        line = "series hosts=" + (hosts.empty() ? std::string("-") : hosts) +
               " series=" + std::to_string(counts.series) + " points=" + std::to_string(counts.points);
      }
    } else if (kind == "config") {
      std::lock_guard lock(g.mux);
      setJson(res, 200, json(g.config));
      // The client sends this GET with a JSON body, which the HTTP server
      // library leaves unread on a GET; the connection must not carry
      // another request after it.
      if (!req.body.empty() || req.has_header("Content-Length")) res.set_header("Connection", "close");
    } else if (kind == "config-report") {
      setJson(res, 200, json::object());
    }
    // Series bodies were already checked by their decoder. The parse here does not throw but
    // returns a discarded value, which turns the 200 set earlier into a 400.
    if (res.status < 400 && kind != "series" && !req.body.empty()) {
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded()) setJson(res, 400, {{"error", "body is not JSON"}});
    }
    // Only accepted requests have their body recorded; for a refused one the record still holds
    // the status and the size.
    if (res.status < 400) {
      if (kind == "series") {
        rec["body"] = json::parse(req.body, nullptr, false);
      } else if (!req.body.empty()) {
        rec["body"] = json::parse(req.body, nullptr, false);
      }
      // Indexing a missing member of a non-const json object inserts null, so an event with an
      // empty body is recorded with "body": null and gets the general line below.
      if (kind == "event" && rec["body"].is_object()) {
        const json& b = rec["body"];
        line = "event host=" + (b.contains("host") ? b["host"].dump() : "?") +
               " type=" + (b.contains("type") ? b["type"].dump() : "?");
      }
    }
  }
  // Closed and stalled requests have set their own line and a text status above, as no HTTP status
  // was sent for them.
  if (!close && !stall) {
    rec["status"] = res.status;
    if (line.empty()) {
      line = kind;
      if (r && !r->host.empty()) line += " host=" + r->host + " agent=" + r->agent;
      if (r && !r->extra.empty()) line += " type=" + r->extra;
    }
    line += " bytes=" + std::to_string(bytes) + " -> " + std::to_string(res.status);
  }

  std::lock_guard lock(g.mux);
  ++g.requests[kind];
  g.bytes += bytes;
  if (g.record.is_open()) {
    // Invalid UTF-8 is replaced, because the default handling would throw. The output has no line
    // breaks of its own, so each record is one line, and the flush lets a test read it while the
    // process runs.
    g.record << rec.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    g.record.flush();
  }
  if (!g.quiet) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

// Holds the lock from the token check to the answer, so a POST returns the state exactly as its
// own change left it. Wrong content is answered 400 with the reason.
void handleControl(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(g.mux);
  if (!g.token.empty() && req.get_header_value("Authorization") != "Bearer " + g.token) {
    setJson(res, 401, {{"error", "unauthorized"}});
    return;
  }
  if (req.method == "POST") {
    json c = json::parse(req.body, nullptr, false);
    std::string err = c.is_discarded() ? "control body is not JSON" : applyControl(c);
    if (!err.empty()) {
      setJson(res, 400, {{"error", err}});
      return;
    }
  }
  setJson(res, 200, stateJson());
}

// Ends with status 2, while a failure to listen ends with 1. Callers carry on as if the checked
// condition holds, so this must not return.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "api_standin: %s (see --help)\n", msg.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string base = "/api";
  bool tls = false;
  std::string certFile, keyFile, writeCert, recordFile;
  bool totals = false;
  uint64_t keepAlive = 60;
  // Fault flags are gathered here and applied together after parsing, so their order on the
  // command line does not matter among different flags; a repeated flag keeps its last value.
  json control = json::object();

  rdz::tools::Args args(argc, argv, usageError);
  while (args.Next()) {
    const std::string& a = args.Flag();
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      listen = args.Value();
    } else if (a == "--port") {
      uint64_t p = args.Number();
      if (p > 65535) usageError("--port out of range");
      port = static_cast<int>(p);
    } else if (a == "--base-path") {
      base = args.Value();
      if (base.empty() || base[0] != '/' || base.back() == '/') usageError("--base-path must start and not end with /");
    } else if (a == "--token") {
      g.token = args.Value();
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--cert") {
      certFile = args.Value();
      tls = true;
    } else if (a == "--key") {
      keyFile = args.Value();
      tls = true;
    } else if (a == "--write-cert") {
      writeCert = args.Value();
    } else if (a == "--config") {
      std::string kv = args.Value();
      auto eq = kv.find('=');
      // Only the first '=' separates, so A=b=c sets A to "b=c" and A= sets it to an empty string;
      // an empty name is refused.
      if (eq == std::string::npos || eq == 0) usageError("--config needs NAME=VALUE");
      g.config[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--config-json") {
      std::ifstream in(args.Value());
      json j = json::parse(in, nullptr, false);
      if (in.fail() && !in.eof()) usageError("cannot read --config-json file");
      if (j.is_discarded() || !j.is_object()) usageError("--config-json must hold a JSON object of strings");
      for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) usageError("--config-json: member " + k + " is not a string");
        // Written into the same table as --config, in command-line order, so for a name given
        // twice the later flag wins.
        g.config[k] = v.get<std::string>();
      }
    } else if (a == "--record") {
      recordFile = args.Value();
    } else if (a == "--quiet") {
      g.quiet = true;
    } else if (a == "--keep-alive") {
      keepAlive = args.Number();
    } else if (a == "--totals") {
      totals = true;
    } else if (a == "--fail-status") {
      control["fail_status"] = args.Number();
    } else if (a == "--fail-kind") {
      control["fail_kind"] = args.Value();
    } else if (a == "--fail-next") {
      control["fail_next"] = args.Number();
    } else if (a == "--fail-share") {
      std::string v = args.Value();
      try {
        control["fail_share"] = std::stod(v);
      } catch (...) {
        usageError("--fail-share: not a number: " + v);
      }
    } else if (a == "--delay") {
      control["delay_ms"] = args.DelayMs();
    } else if (a == "--max-body") {
      control["max_body"] = args.Number();
    } else if (a == "--close-next") {
      control["close_next"] = args.Number();
    } else if (a == "--stall-next") {
      control["stall_next"] = args.Number();
    } else if (a == "--stall-kind") {
      control["stall_kind"] = args.Value();
    } else {
      usageError("unknown flag " + a);
    }
  }
  if (std::string err = applyControl(control); !err.empty()) usageError(err);
  if (!recordFile.empty()) {
    g.record.open(recordFile, std::ios::app);
    if (!g.record) usageError("cannot open --record file " + recordFile);
  }

  std::unique_ptr<httplib::Server> svr;
  if (tls) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!certFile.empty() || !keyFile.empty()) {
      if (certFile.empty() || keyFile.empty()) usageError("--cert and --key go together");
      FILE* cf = std::fopen(certFile.c_str(), "r");
      FILE* kf = std::fopen(keyFile.c_str(), "r");
      if (cf != nullptr) cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
      if (kf != nullptr) key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
      if (cf != nullptr) std::fclose(cf);
      if (kf != nullptr) std::fclose(kf);
      if (cert == nullptr || key == nullptr) usageError("cannot read --cert/--key");
    } else if (!rdz::tools::makeSelfSigned(&cert, &key, "api-standin")) {
      usageError("cannot generate a certificate");
    }
    // Done before the port is printed, so a client that waits for the port finds the certificate
    // file complete.
    if (!writeCert.empty()) {
      FILE* out = std::fopen(writeCert.c_str(), "w");
      if (out == nullptr || PEM_write_X509(out, cert) == 0) usageError("cannot write --write-cert file");
      std::fclose(out);
    }
    svr = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references to both, so the ones taken here can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  if (!svr->is_valid()) usageError("cannot set up the server");

  const std::string apiPrefix = base + "/v2/";
  // The library treats the route as a regular expression, so special characters in the base are
  // escaped to match literally: "/api.v1" becomes "/api\.v1/v2/.*".
  const std::string apiPattern = std::regex_replace(base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "/v2/.*";
  auto api = [apiPrefix, base](const httplib::Request& req, httplib::Response& res) { handleApi(req, res, base); };
  svr->Post(apiPattern, api);
  svr->Put(apiPattern, api);
  svr->Get(apiPattern, api);
  // No route accepts DELETE, but registering it sends such requests through handleApi, where they
  // are checked, counted and recorded with their 404.
  svr->Delete(apiPattern, api);
  svr->Get(base + "/_control", handleControl);
  svr->Post(base + "/_control", handleControl);
  svr->Get(base + "/_totals", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(g.mux);
    if (!g.token.empty() && req.get_header_value("Authorization") != "Bearer " + g.token) {
      setJson(res, 401, {{"error", "unauthorized"}});
      return;
    }
    setJson(res, 200, totalsJson());
  });
  svr->set_keep_alive_timeout(static_cast<time_t>(keepAlive));
  svr->set_read_timeout(120);
  svr->set_write_timeout(120);

  // Signals are taken by the main thread alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  // Must come before any thread is created, since threads inherit the mask. A worker with these
  // signals unblocked could receive one, and its default action would end the process without the
  // totals.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the client has closed would otherwise raise SIGPIPE and kill the
  // process; now the write just fails.
  signal(SIGPIPE, SIG_IGN);

  // The two calls report differently, a port number against a bool, so both are brought to one
  // form: the bound port, or a value not above 0 on failure.
  int bound = port == 0 ? svr->bind_to_any_port(listen) : (svr->bind_to_port(listen, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "api_standin: cannot listen on %s:%d\n", listen.c_str(), port);
    return 1;
  }
  std::printf("%d\n", bound);
  // Standard output to a pipe is buffered in full, so without the flush a parent waiting for the
  // port would not see it.
  std::fflush(stdout);
  std::thread serve([&] { svr->listen_after_bind(); });

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      printTotals();
      continue;
    }
    break;
  }
  // Idle kept-alive connections would hold the server's workers until their
  // time-out: give in-flight requests a moment, then leave without them.
  svr->stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::atomic<bool> joined{false};
  // A thread cannot be joined with a time limit, so a helper does the join and reports through the
  // flag, which the main thread polls until the deadline.
  std::thread waiter([&] {
    serve.join();
    joined = true;
  });
  while (!joined && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Printed after the wait, so that posts finishing within the two seconds are included.
  if (totals) printTotals();
  {
    std::lock_guard lock(g.mux);
    if (g.record.is_open()) g.record.flush();
  }
  std::fflush(stdout);
  // Returning from main here would destroy the still joinable waiter and call std::terminate.
  // _Exit runs no destructors and need not flush stdio, which is why the record and standard
  // output are flushed just before.
  if (!joined) std::_Exit(0);
  waiter.join();
  return 0;
}
