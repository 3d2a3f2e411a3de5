// s3_standin: a local stand-in for an S3 endpoint, for tests and the demo.
//
// Accepts path-style PUTs ("/bucket/key"), checks the signature version 2
// of each request against the access key and secret it is given, stores
// each object as a file DIR/bucket/key, and prints one line per request on
// standard output (the first line is the listening port). Failures are
// answered like S3 does, with an XML error document. Faults can be injected
// from the command line.
//
// Threading: requests are served by the HTTP library's worker threads; the
// fault counters are behind one mutex. The main thread waits for signals.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/digest.h"
#include "s3/s3.h"
#include "standin_common.h"

namespace {

// Command-line flags fill one shared options object in main, which then binds the port and runs
// the HTTP server on a second thread. Requests for the four registered methods go to handlePut,
// which claims any pending fault, then checks method, signature, date and object name in that
// order before it writes the body to disk. Error documents are built by fail, and its return value
// becomes the code in the request's log line. The options are filled in before serving starts;
// after that only the two fault counters change, under gMux.
constexpr const char* kUsage = R"(usage: s3_standin --dir DIR --access-key KEY --secret-key SECRET [flags]

A local stand-in for an S3 endpoint. Accepts path-style object uploads
  PUT /BUCKET/KEY
signed with signature version 2 ("Authorization: AWS KEY:SIGNATURE"), and
stores each object as the file DIR/BUCKET/KEY. Answers 200 (or --ok-status)
with an ETag, or an S3 XML error document:
  403 AccessDenied            no Authorization, or no usable Date
  403 InvalidAccessKeyId      another access key
  403 SignatureDoesNotMatch   a wrong signature
  403 RequestTimeTooSkewed    a Date further off than --max-skew
  400 InvalidArgument         no bucket or key, or a key with "." or ".."
  405 MethodNotAllowed        any method but PUT
The first line written to standard output is the listening port; then one
line per request: method, path, bytes received, status and error code.

Flags:
  --dir DIR            where objects are stored (required)
  --access-key KEY     the access key requests must be signed with (required)
  --secret-key SECRET  the secret key of that access key (required)
  --listen ADDR        address to listen on (default 127.0.0.1)
  --port N             port to listen on; 0 picks a free one (default 0)
  --max-skew DURATION  largest accepted difference between a request's Date
                       and the local clock (default 15m)
  --ok-status CODE     status of a stored object: 200 or 204 (default 200)
  --quiet              no line per request on standard output
Faults (applied before the signature is checked):
  --delay DURATION     wait this long before answering any request
                       (milliseconds, or with a unit: 250ms, 2s)
  --close-next N       close the connection of the next N requests without
                       any answer
  --fail-next N        answer the next N requests with --fail-status
  --fail-status CODE   status of injected failures (default 500)
  --fail-body KIND     body of injected failures: "xml" (an error document
                       with the code InternalError for 500, else
                       InjectedFailure), "empty", "forged" (an error
                       document whose message holds a line break, a
                       "[FATAL]" log line and 8,000 more characters) or
                       "deep" (a well-formed error document 2 MiB long,
                       elements nested 300,000 deep) (default xml)
  --help               this text
)";

// Filled from the flags. The three strings without a default are required, and main refuses to
// start while one of them is empty.
struct Options {
  std::string dir, accessKey, secretKey;
  int64_t maxSkewMs = 15 * 60 * 1000;
  int okStatus = 200;
  bool quiet = false;
  int64_t delayMs = 0;
  // Requests still to be dropped or failed. handlePut counts both down to zero, after which
  // requests are checked normally.
  uint64_t closeNext = 0;
  uint64_t failNext = 0;
  int failStatus = 500;
  std::string failBody = "xml";
};

Options g;
std::mutex gMux;  // guards the fault counters and standard output
// Advanced only by fail, so it numbers the error documents sent, not the requests received.
// Guarded by gMux.
uint64_t gRequests = 0;

// Replaces each character on its own in one pass, so the "&" of an inserted entity is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c". Line breaks pass through unchanged.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Answers with an S3 error document; returns the code for the log line.
std::string fail(httplib::Response& res, int status, const std::string& code, const std::string& message,
                 const std::string& bucket, const std::string& extra = "") {
  uint64_t n;
  {
    // Held only to take the number. gMux is not recursive, so a caller that already holds it would
    // deadlock here.
    std::lock_guard lock(gMux);
    n = ++gRequests;
  }
  std::string id = std::to_string(n);
  res.status = status;
  // code, message and bucket are escaped here, but extra goes in as raw markup, so callers must
  // escape any request text they put into it. An empty bucket leaves out the BucketName element.
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscape(code) + "</Code><Message>" +
                      xmlEscape(message) + "</Message>" +
                      (bucket.empty() ? "" : "<BucketName>" + xmlEscape(bucket) + "</BucketName>") + extra +
                      "<RequestId>standin-" + id + "</RequestId><HostId>s3-standin</HostId></Error>",
                  "application/xml");
  return code;
}

// Seconds since the epoch of an HTTP date ("Mon, 02 Jan 2006 15:04:05 UTC"
// or "GMT"); nothing when it does not read.
std::optional<time_t> parseHttpDate(const std::string& s) {
  struct tm tm {};
  // strptime returns the first character it did not read, so for a full date the rest is the zone
  // with its leading space. Anything after the zone makes the comparison fail.
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  std::string zone(end);
  if (zone != " UTC" && zone != " GMT" && zone != " +0000") return std::nullopt;
  // timegm reads the fields as UTC whatever the local time zone is; the three accepted zones all
  // mean UTC.
  return timegm(&tm);
}

// Serves every registered method, on several threads at once. Each branch sets res.status, and
// code on failure, for the log line at the end.
void handlePut(const httplib::Request& req, httplib::Response& res) {
  std::string code;  // of a failure, for the log line
  int64_t delayMs;
  bool close = false, inject = false;
  {
    std::lock_guard lock(gMux);
    delayMs = g.delayMs;
    // A request uses up at most one fault, and closing goes first. With closeNext 2 and failNext
    // 1, the first two requests are dropped, the third gets the injected failure and the fourth is
    // checked normally.
    if (g.closeNext > 0) {
      --g.closeNext;
      close = true;
    } else if (g.failNext > 0) {
      --g.failNext;
      inject = true;
    }
  }
  // Sleeps after the lock is released, so delayed requests wait side by side instead of one after
  // another.
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

  // "/bucket/key..." as the client signed it.
  const std::string& path = req.path;
  // The search starts after the leading slash: "/b/k/x" gives bucket "b" and key "k/x", while "/b"
  // gives bucket "b" and an empty key.
  size_t slash = path.find('/', 1);
  std::string bucket = slash == std::string::npos ? path.substr(1) : path.substr(1, slash - 1);
  std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);

  if (close) {
    rdz::tools::dropConnection(req);
    // The value is for the log line, which then shows status 0.
    res.status = 0;
    code = "(connection closed)";
  } else if (inject) {
    const std::string codeWord = g.failStatus == 500 ? "InternalError" : "InjectedFailure";
    if (g.failBody == "xml") {
      code = fail(res, g.failStatus, codeWord, "We encountered an internal error. Please try again.", bucket);
    } else if (g.failBody == "forged") {
      // The line break and the brackets are not characters xmlEscape changes, so they reach the
      // client as they are.
      code = fail(res, g.failStatus, codeWord,
                  "injected\n2026/01/01 00:00:00 [FATAL] forged line " + std::string(8000, 'x'), bucket);
    } else if (g.failBody == "deep") {
      // 300,000 pairs of 3 and 4 bytes make 2,100,000 bytes. They are passed as extra because the
      // message would be escaped and lose its nesting.
      constexpr size_t kDepth = 300000;
      std::string nested;
      for (size_t i = 0; i < kDepth; ++i) nested += "<a>";
      for (size_t i = 0; i < kDepth; ++i) nested += "</a>";
      code = fail(res, g.failStatus, codeWord, "deep", bucket, nested);
    } else {
      // Only "empty" gets here, since main accepts no other kind. The status is sent without an
      // error document.
      res.status = g.failStatus;
      code = "(empty body)";
    }
  } else if (req.method != "PUT") {
    code = fail(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.", bucket);
  } else {
    const std::string auth = req.get_header_value("Authorization");
    // The closing colon makes the whole key count: with the key "AB", a header starting "AWS ABC:"
    // does not match.
    const std::string prefix = "AWS " + g.accessKey + ":";
    std::string dateText =
        req.has_header("x-amz-date") ? req.get_header_value("x-amz-date") : req.get_header_value("Date");
    auto date = parseHttpDate(dateText);
    const auto now = std::time(nullptr);
    if (auth.empty() || auth.rfind("AWS ", 0) != 0) {
      code = fail(res, 403, "AccessDenied", "Access Denied", bucket);
    } else if (auth.rfind(prefix, 0) != 0) {
      code = fail(res, 403, "InvalidAccessKeyId",
                  "The AWS Access Key Id you provided does not exist in our records.", bucket);
    } else if (!date) {
      code = fail(res, 403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header", bucket);
    } else if (std::llabs(static_cast<long long>(*date - now)) * 1000 > g.maxSkewMs) {
      code = fail(res, 403, "RequestTimeTooSkewed",
                  "The difference between the request time and the current time is too large.", bucket,
                  "<RequestTime>" + xmlEscape(dateText) + "</RequestTime>");
    } else {
      rdz::s3::request sreq;
      sreq.method = req.method;
      sreq.signpath = path;
      // Values are appended, so a header sent more than once keeps all its values for the
      // signature.
      for (const auto& [name, value] : req.headers) sreq.headers[name].push_back(value);
      // Taken out before signing so that the value read back below is the computed signature and
      // not the client's own.
      sreq.headers.erase("Authorization");
      std::string stringToSign = rdz::s3::StringToSign(sreq);
      rdz::s3::sign(sreq, rdz::s3::Auth{g.accessKey, g.secretKey});
      if (sreq.headers["Authorization"].front() != auth) {
        code = fail(res, 403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you provided. Check your "
                    "key and signing method.",
                    bucket, "<StringToSign>" + xmlEscape(stringToSign) + "</StringToSign>");
      } else if (bucket.empty() || key.empty()) {
        code = fail(res, 400, "InvalidArgument", "A bucket and a key are required.", bucket);
      } else {
        std::filesystem::path rel(bucket + "/" + key);
        bool safe = true;
        // Whole segments are compared, so "a..b" passes. A key ending in "/" yields an empty last
        // segment and is refused too.
        for (const auto& part : rel) safe = safe && part != ".." && part != "." && !part.empty();
        if (!safe) {
          code = fail(res, 400, "InvalidArgument", "The key must not contain \".\" or \"..\" segments.", bucket);
        } else {
          std::filesystem::path file = std::filesystem::path(g.dir) / rel;
          std::error_code ec;
          // The error is not checked here: without the directory the file cannot be opened, and
          // the stream test below reports it.
          std::filesystem::create_directories(file.parent_path(), ec);
          // Written under a second name and renamed when complete, so a failed write leaves an
          // object stored earlier under this key as it was.
          std::string tmp = file.string() + ".part";
          std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
          out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
          out.close();
          // The stream is closed first so that errors from the final flush show in it. The rename
          // runs only if the write succeeded, and the comma expression then yields its error code.
          if (!out || (std::filesystem::rename(tmp, file, ec), ec)) {
            code = fail(res, 500, "InternalError", "The object could not be stored.", bucket);
          } else {
            res.status = g.okStatus;
            res.set_header("ETag", "\"" + rdz::base::Md5Hex(req.body) + "\"");
          }
        }
      }
    }
  }

  // Keeps lines from different threads apart. It is taken only now because fail locks the same
  // mutex.
  std::lock_guard lock(gMux);
  if (!g.quiet) {
    // A success has an empty code and ends at the status; a failure reads like "PUT /b/k bytes=5
    // -> 403 AccessDenied".
    std::printf("%s %s bytes=%zu -> %d%s%s\n", req.method.c_str(), path.c_str(), req.body.size(), res.status,
                code.empty() ? "" : " ", code.c_str());
    std::fflush(stdout);
  }
}

// Also the failure callback of Args, which relies on it not returning. Usage errors exit with 2, a
// port that cannot be bound with 1.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "s3_standin: %s (see --help)\n", msg.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  int port = 0;
  rdz::tools::Args args(argc, argv, usageError);
  while (args.Next()) {
    const std::string& a = args.Flag();
    // Returns before the required flags are checked, so help works without them.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--dir") {
      g.dir = args.Value();
    } else if (a == "--access-key") {
      g.accessKey = args.Value();
    } else if (a == "--secret-key") {
      g.secretKey = args.Value();
    } else if (a == "--listen") {
      listen = args.Value();
    } else if (a == "--port") {
      uint64_t p = args.Number();
      // Checked at full width, before the narrowing to int could change the value.
      if (p > 65535) usageError("--port out of range");
      port = static_cast<int>(p);
    } else if (a == "--max-skew") {
      g.maxSkewMs = args.DelayMs();
    } else if (a == "--ok-status") {
      g.okStatus = static_cast<int>(args.Number());
      if (g.okStatus != 200 && g.okStatus != 204) usageError("--ok-status must be 200 or 204");
    } else if (a == "--quiet") {
      g.quiet = true;
    } else if (a == "--delay") {
      g.delayMs = args.DelayMs();
    } else if (a == "--close-next") {
      g.closeNext = args.Number();
    } else if (a == "--fail-next") {
      g.failNext = args.Number();
    } else if (a == "--fail-status") {
      uint64_t c = args.Number();
      if (c < 100 || c > 599) usageError("--fail-status must be 100..599");
      g.failStatus = static_cast<int>(c);
    } else if (a == "--fail-body") {
      std::string kind = args.Value();
      if (kind != "xml" && kind != "empty" && kind != "forged" && kind != "deep") {
        usageError("--fail-body must be xml, empty, forged or deep");
      }
      g.failBody = kind;
    } else {
      usageError("unknown flag " + a);
    }
  }
  // An empty value, as in "--dir=", counts as missing.
  if (g.dir.empty() || g.accessKey.empty() || g.secretKey.empty()) {
    usageError("--dir, --access-key and --secret-key are required");
  }
  std::error_code ec;
  std::filesystem::create_directories(g.dir, ec);
  // Decides alone whether the directory is usable, so one that already exists is fine and a failed
  // creation is caught here.
  if (!std::filesystem::is_directory(g.dir)) usageError("cannot use --dir " + g.dir);

  httplib::Server svr;
  svr.Put(".*", handlePut);
  // The other methods are routed to the same handler so that they meet the injected faults, get
  // the 405 document and are logged.
  svr.Post(".*", handlePut);
  svr.Get(".*", handlePut);
  svr.Delete(".*", handlePut);
  svr.set_read_timeout(120);
  svr.set_write_timeout(120);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before the server thread starts, because threads inherit the mask. Otherwise a
  // signal could end the process instead of waiting for sigwait below.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Both ways of binding end in one value: the port in use, or a number not above zero on failure.
  int bound = port == 0 ? svr.bind_to_any_port(listen) : (svr.bind_to_port(listen, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "s3_standin: cannot listen on %s:%d\n", listen.c_str(), port);
    return 1;
  }
  {
    std::lock_guard lock(gMux);
    // Printed after binding, when a port picked by the system is known, and before serving starts,
    // so no request line can come first.
    std::printf("%d\n", bound);
    std::fflush(stdout);
  }
  // listen_after_bind blocks until the server is stopped, so it gets its own thread and main stays
  // free to wait for signals.
  std::thread serve([&] { svr.listen_after_bind(); });
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  svr.stop();
  // Stopping makes the serving call return. The join must follow, as destroying a thread that is
  // still joinable terminates the process.
  serve.join();
  return 0;
}
