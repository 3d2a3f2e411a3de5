// ssm_standin: a local stand-in for the Parameter Store endpoint and, when
// asked, the other services AWS credentials come from: the EC2 instance
// metadata service (version 2, or version 1 only), the security token
// service's AssumeRoleWithWebIdentity and a container credentials endpoint;
// for tests and the demo.
//
// Serves GetParametersByPath from a JSON file of parameters, checks each
// request's signature version 4 against the credentials it is given, pages
// its answers, and prints one line per request on standard output (the
// first line is the listening port). Failures are answered as the service
// does: a status and a JSON body with "__type" and "message". Faults can be
// injected from the command line.
//
// Threading: requests are served by the HTTP library's worker threads; the
// counters and fault settings are behind one mutex. The main thread waits
// for signals.

#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "aws/sigv4.h"
#include "base/digest.h"
#include "standin_common.h"

namespace {

using nlohmann::json;

// Printed as it stands by --help. The defaults quoted here are written a second time as
// initialisers in Options and in main, so a change to one needs the same change in the other; for
// example "360m" here is 6 * 3600 * 1000 ms in credentialsTtlMs.
constexpr const char* kUsage = R"(usage: ssm_standin --access-key KEY --secret-key SECRET [flags]

A local stand-in for the Parameter Store endpoint. Answers
  POST /   X-Amz-Target: AmazonSSM.GetParametersByPath
with the parameters directly under the requested path (all below it with
"Recursive": true), in name order, --page-size at a time, with a
"NextToken" while more remain. Every request must be signed with signature
version 4 for the service "ssm" under --access-key and --secret-key (and
carry --session-token when one is given). Errors are answered with a JSON
body {"__type": TYPE, "message": TEXT}:
  400 MissingAuthenticationTokenException  no Authorization
  400 IncompleteSignatureException         an Authorization that does not read
  400 UnrecognizedClientException          another access key, or a missing or
                                           wrong session token
  400 InvalidSignatureException            a wrong signature, region or service
  400 UnknownOperationException            another X-Amz-Target
  400 ValidationException                  a body, path or NextToken that is
                                           not valid
The first line written to standard output is the listening port; then one
line per request: method, path, what was asked, status and error type.

Flags:
  --access-key KEY       the access key requests must be signed with (required)
  --secret-key SECRET    its secret key (required)
  --session-token TOKEN  the session token requests must carry (default none)
  --region REGION        the region requests must be signed for (default any)
  --params FILE          a JSON object of parameter name -> text value
  --param NAME=VALUE     one more parameter (may be repeated)
  --page-size N          parameters per answer, 1..10 (default 10)
  --listen ADDR          address to listen on (default 127.0.0.1)
  --port N               port to listen on; 0 picks a free one (default 0)
  --tls                  serve HTTPS with a self-signed certificate for
                         127.0.0.1 and localhost
  --write-cert FILE      write the served certificate (PEM) to FILE, so that
                         clients can trust it
  --quiet                no line per request on standard output
The EC2 instance metadata service (version 2: a token from
PUT /latest/api/token, sent back in X-aws-ec2-metadata-token; a request
without a valid token gets 401):
  --metadata             serve it on the same port: the role --role under
                         /latest/meta-data/iam/security-credentials/, whose
                         credentials are --access-key, --secret-key and
                         --session-token, expiring in 6 hours
  --role NAME            the role's name (default standin-role)
  --metadata-region R    the region /latest/meta-data/placement/region and
                         /latest/dynamic/instance-identity/document give
  --region-from WHERE    "placement" (both answer) or "document" (only the
                         identity document does) (default placement)
  --metadata-delay DUR   wait this long before answering a metadata request
  --metadata-v1 CODE     version 1 only: the token request is refused with
                         CODE (403, 404 or 405) and reads need no token
The security token service (POST / with the form body of
Action=AssumeRoleWithWebIdentity, not signed; answered in XML, errors as
<ErrorResponse><Error><Code>):
  --sts                  serve it on the same port: the credentials are
                         --access-key, --secret-key and --session-token
  --web-identity-token T the only token it takes (default any); another one
                         gets 400 InvalidIdentityToken
  --role-arn ARN         the only role it takes (default any); another one
                         gets 403 AccessDenied
A container credentials endpoint:
  --container PATH       serve GET PATH with the credentials as JSON
  --container-token T    the "Authorization" value it requires (default
                         none); a request without it gets 401, with another
                         value 403
All credentials served:
  --credentials-ttl DUR  how long they are valid (default 360m)
Faults, on Parameter Store requests only, applied before the signature is
checked:
  --delay DURATION       wait this long before answering any request
                         (milliseconds, or with a unit: 250ms, 2s)
  --close-next N         close the connection of the next N requests without
                         any answer
  --fail-next N          answer the next N requests with --fail-status
  --fail-status CODE     status of injected failures (default 500)
  --fail-type TYPE       "__type" of injected failures
                         (default InternalServerError)
  --fail-message TEXT    "message" of injected failures
                         (default "An internal error occurred.")
  --help                 this text
)";

// Everything the command line can set. An empty string means "not set", and for region,
// webIdentityToken, roleArn and containerToken that turns the matching check off. An empty
// sessionToken is different: it means requests must carry no session token.
struct Options {
  std::string accessKey, secretKey, sessionToken, region;
  std::map<std::string, std::string> params;
  size_t pageSize = 10;
  bool quiet = false;
  bool metadata = false;
  std::string role = "standin-role";
  std::string metadataRegion;
  bool regionFromPlacement = true;
  int64_t metadataDelayMs = 0;
  // Any other value is both the switch to version 1 and the status with which the token request is
  // refused.
  int metadataV1Status = 0;  // 0: version 2
  bool sts = false;
  std::string webIdentityToken, roleArn;
  std::string containerPath, containerToken;
  int64_t credentialsTtlMs = 6 * 3600 * 1000;
  int64_t delayMs = 0;
  // closeNext and failNext count down as handleSsm uses them up, so they change while requests are
  // served and must be read and written under gMux. The other settings stay as main left them.
  uint64_t closeNext = 0;
  uint64_t failNext = 0;
  int failStatus = 500;
  std::string failType = "InternalServerError";
  std::string failMessage = "An internal error occurred.";
};

// Filled in by main before the serving thread starts. That order is what lets handlers read the
// unchanging settings without taking gMux.
Options g;
std::mutex gMux;  // guards the counters, the fault settings, the tokens and standard output
// Numbers the requests of handleSsm and handleSts together, so a request id is not repeated
// between the two.
uint64_t gRequests = 0;
// Entries are not removed when they expire. handleMetadata names a new token after the size of the
// map, so erasing old ones would let a name be issued twice.
std::map<std::string, time_t> gTokens;  // metadata session token -> expiry
uint64_t gCredentialsServed = 0;
std::condition_variable gStopCv;  // wakes delayed requests at shutdown
// Set once, under gMux, when a signal arrives; delay() tests it as its wake-up condition.
bool gStopping = false;

// Waits `ms` milliseconds, or less when the stand-in is told to stop.
void delay(int64_t ms) {
  // Zero is the default for both delay settings, so the usual request returns here without
  // touching the mutex.
  if (ms <= 0) return;
  std::unique_lock lock(gMux);
  // The wait releases gMux while it sleeps, so other requests carry on. The predicate is tested
  // before sleeping and after each wake-up, so a delay begun after shutdown started returns at
  // once and a spurious wake-up does not cut one short. Callers must not hold gMux already,
  // because this function locks it itself and the mutex is not recursive.
  gStopCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return gStopping; });
}

void logLine(const std::string& line) {
  std::lock_guard lock(gMux);
  // Only request lines are silenced. main prints the port line directly, so a caller that reads
  // the port still gets it with --quiet.
  if (g.quiet) return;
  std::printf("%s\n", line.c_str());
  // Standard output is block buffered when it is a pipe, so without the flush a reader would not
  // see the line until much later.
  std::fflush(stdout);
}

// The expiry of credentials served now, as ISO 8601 UTC.
std::string expiry() {
  // Whole seconds only: a lifetime of 1500 ms adds 1 second. main refuses less than 1000 ms, so at
  // least one second is added.
  time_t exp = std::time(nullptr) + static_cast<time_t>(g.credentialsTtlMs / 1000);
  struct tm tm {};
  // The reentrant form is needed because several worker threads may format an expiry at once, and
  // gmtime shares one static buffer.
  gmtime_r(&exp, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// " credentials #N" for the log line of a request that was served them.
std::string countServed() {
  // One count runs across the metadata, security token and container handlers, so a log shows how
  // often a client fetched credentials from any of them. The first number is 1. It locks gMux, so
  // it must be called with the mutex free.
  std::lock_guard lock(gMux);
  return " credentials #" + std::to_string(++gCredentialsServed);
}

// Answers with the service's error body; returns the type for the log line.
std::string fail(httplib::Response& res, int status, const std::string& type, const std::string& message) {
  // Filling the response and returning the type in one call lets callers write "code = fail(...)"
  // or "return fail(...)". A non-empty result therefore means that the answer is already complete
  // and must not be written over.
  res.status = status;
  res.set_content(json{{"__type", type}, {"message", message}}.dump(), "application/x-amz-json-1.1");
  return type;
}

// Removes spaces only, not tabs or line ends. The argument is a copy, so the caller's text is
// unchanged.
std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "AWS4-HMAC-SHA256 Credential=K/D/R/S/aws4_request, SignedHeaders=a;b, Signature=X".
struct Authorization {
  // The first four are the leading pieces of the Credential value, K/D/R/S. signedHeaders keeps
  // its semicolons and is split later by checkSignature.
  std::string accessKey, day, region, service, signedHeaders, signature;
};

// Splits the text at commas into name=value items, then splits Credential at slashes. It returns
// nothing if the algorithm prefix is missing, an item has no "=", the scope has the wrong shape,
// or SignedHeaders or Signature is empty. Nothing is verified here; that is left to
// checkSignature.
std::optional<Authorization> readAuthorization(const std::string& text) {
  const std::string algo = "AWS4-HMAC-SHA256 ";
  if (text.rfind(algo, 0) != 0) return std::nullopt;
  std::map<std::string, std::string> parts;
  std::string rest = text.substr(algo.size());
  size_t pos = 0;
  // The bound is inclusive so that empty text, or the empty item after a trailing comma, is still
  // examined; it has no "=" and is refused below. The loop ends by the break once no comma is
  // left.
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string item = trim(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    size_t eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // Cut at the first "=", so a value may contain more of them. If a name is repeated, the last
    // value wins.
    parts[item.substr(0, eq)] = item.substr(eq + 1);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  Authorization a;
  // A missing Credential reads as an empty string here. It then splits into one empty piece and
  // fails the count of five below.
  std::string cred = parts["Credential"];
  std::vector<std::string> scope;
  for (size_t start = 0;;) {
    size_t slash = cred.find('/', start);
    scope.push_back(cred.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Exactly five pieces are required: "K/D/R/S/aws4_request" passes, while a slash inside the
  // access key makes six and is refused.
  if (scope.size() != 5 || scope[4] != "aws4_request") return std::nullopt;
  a.accessKey = scope[0];
  a.day = scope[1];
  a.region = scope[2];
  a.service = scope[3];
  a.signedHeaders = parts["SignedHeaders"];
  a.signature = parts["Signature"];
  if (a.signedHeaders.empty() || a.signature.empty()) return std::nullopt;
  return a;
}

// Checks the request's signature; returns the error type (empty when good).
std::string checkSignature(const httplib::Request& req, httplib::Response& res, std::string* regionOut) {
  // The checks run from the cheapest to the full signature, and the first that fails decides the
  // error type. A client with the wrong access key is thus told so, and not that its signature is
  // wrong. Each failure has already written the response through fail().
  std::string authText = req.get_header_value("Authorization");
  if (authText.empty()) return fail(res, 400, "MissingAuthenticationTokenException", "Missing Authentication Token");
  auto auth = readAuthorization(authText);
  if (!auth) {
    return fail(res, 400, "IncompleteSignatureException",
                "Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' parameters.");
  }
  *regionOut = auth->region;
  // regionOut is set before this point, so the log line shows the region even when a later check
  // refuses the request.
  if (auth->accessKey != g.accessKey) {
    return fail(res, 400, "UnrecognizedClientException", "The security token included in the request is invalid.");
  }
  std::string token = req.get_header_value("X-Amz-Security-Token");
  // A missing header reads as empty, so one comparison covers every case: a required token that is
  // absent or different is refused, and so is a token sent when none is configured.
  if (token != g.sessionToken) {
    return fail(res, 400, "UnrecognizedClientException", "The security token included in the request is invalid.");
  }
  if (auth->service != "ssm") {
    return fail(res, 400, "InvalidSignatureException", "Credential should be scoped to correct service: 'ssm'.");
  }
  // With no --region any region passes here. The signature is then computed with the region the
  // client named, so the choice still has to match what was signed.
  if (!g.region.empty() && auth->region != g.region) {
    return fail(res, 400, "InvalidSignatureException",
                "Credential should be scoped to a valid region, not '" + auth->region + "'.");
  }
  std::string amzDate = req.get_header_value("X-Amz-Date");
  // The full form YYYYMMDDTHHMMSSZ has 8 + 1 + 6 + 1 = 16 characters, and its first eight must
  // equal the day in the credential scope. The length test comes first and also refuses a missing
  // header.
  if (amzDate.size() != 16 || amzDate.substr(0, 8) != auth->day) {
    return fail(res, 400, "InvalidSignatureException",
                "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP.");
  }

  rdz::aws::SigningRequest s;
  s.method = req.method;
  s.path = req.path;
  s.body = req.body;
  // The added semicolon ends the last name like the others, so the loop needs no special case:
  // "host;x-amz-date" becomes "host;x-amz-date;" and gives two names. The tests for required names
  // below rely on it too.
  std::string names = auth->signedHeaders + ";";
  for (size_t start = 0, semi; (semi = names.find(';', start)) != std::string::npos; start = semi + 1) {
    std::string name = names.substr(start, semi - start);
    if (!req.has_header(name)) {
      return fail(res, 400, "InvalidSignatureException", "The signed header " + name + " is missing.");
    }
    size_t n = req.get_header_value_count(name);
    // A header sent several times contributes each of its values, in the order received, because
    // they are all part of what gets signed.
    for (size_t i = 0; i < n; ++i) s.headers.emplace_back(name, req.get_header_value(name, i));
  }
  // A session token counts as required only when one was sent; by now it is known to equal the
  // configured one.
  if (names.find("host;") == std::string::npos || names.find("x-amz-date;") == std::string::npos ||
      (!token.empty() && names.find("x-amz-security-token;") == std::string::npos)) {
    return fail(res, 400, "InvalidSignatureException", "Host, X-Amz-Date and the session token must be signed.");
  }
  // The signature is rebuilt from the request as received, in three steps: canonical request,
  // string to sign, then the signature under the configured secret key. Any difference in method,
  // path, body or signed header therefore shows up as a different signature.
  std::string canonical = rdz::aws::CanonicalRequest(s);
  std::string toSign = rdz::aws::StringToSign(amzDate, auth->region, "ssm", canonical);
  if (rdz::aws::Signature(g.secretKey, amzDate, auth->region, "ssm", toSign) != auth->signature) {
    // The service's own text, which quotes the canonical request.
    return fail(res, 400, "InvalidSignatureException",
                "The request signature we calculated does not match the signature you provided. Check your AWS "
                "Secret Access Key and signing method. Consult the service documentation for details.\n\n"
                "The Canonical String for this request should have been\n'" +
                    canonical + "'\n\nThe String-to-Sign should have been\n'" + toSign + "'\n");
  }
  return "";
}

void handleSsm(const httplib::Request& req, httplib::Response& res) {
  // Copies of the shared state are taken under the lock and used after it is released, so no
  // request holds up the others while it waits or answers.
  int64_t delayMs;
  bool close = false, inject = false;
  uint64_t n;
  {
    std::lock_guard lock(gMux);
    n = ++gRequests;
    delayMs = g.delayMs;
    // Each request uses up at most one fault, and closes come before failures. With --close-next 1
    // and --fail-next 2, the first request is dropped, the next two get the injected failure and
    // the fourth is served. Faults are taken before the method and target are looked at, so a
    // request that would be refused anyway uses one up as well.
    if (g.closeNext > 0) {
      --g.closeNext;
      close = true;
    } else if (g.failNext > 0) {
      --g.failNext;
      inject = true;
    }
  }
  // Must stay outside the locked block above, since delay() takes gMux itself. The fault was
  // chosen before the wait, so requests get their faults in order of arrival and not in the order
  // in which their delays end.
  delay(delayMs);
  res.set_header("x-amzn-RequestId", "standin-" + std::to_string(n));

  std::string code, region, asked, answered;
  if (close) {
    rdz::tools::dropConnection(req);
    // No answer is meant to go out, so the log line shows status 0 with "(connection closed)".
    res.status = 0;
    code = "(connection closed)";
  } else if (inject) {
    code = fail(res, g.failStatus, g.failType, g.failMessage);
  } else if (req.method != "POST" || req.path != "/") {
    code = fail(res, 404, "UnknownOperationException", "Only POST / is served.");
  } else if (req.get_header_value("X-Amz-Target") != "AmazonSSM.GetParametersByPath") {
    code = fail(res, 400, "UnknownOperationException", "");
  } else if (code = checkSignature(req, res, &region); code.empty()) {
    // Reached only when checkSignature returned an empty type; otherwise it has filled the
    // response and the chain ends there. Passing false turns parse exceptions off, so a malformed
    // body comes back as a discarded value, which the next test catches.
    json body = json::parse(req.body, nullptr, false);
    std::string path, nextToken;
    bool recursive = false;
    if (body.is_discarded() || !body.is_object() || !body.contains("Path") || !body["Path"].is_string()) {
      code = fail(res, 400, "ValidationException", "The request body must hold a Path.");
    } else {
      path = body["Path"];
      recursive = body.value("Recursive", false);
      if (body.contains("NextToken") && body["NextToken"].is_string()) nextToken = body["NextToken"];
      // Taken before a slash is added to the path below, so the log shows the path as the client
      // wrote it, even if it is then refused.
      asked = " path=" + path + (nextToken.empty() ? "" : " next=" + nextToken);
      // A NextToken is the Base64 form of the index of the next parameter, so nothing is
      // remembered between pages. The index stays meaningful because the parameters do not change
      // once serving starts.
      size_t offset = 0;
      bool tokenOk = true;
      if (!nextToken.empty()) {
        auto decoded = rdz::base::Base64Decode(nextToken);
        // Only one to nine decimal digits are accepted. That rules out signs and spaces, and keeps
        // std::stoul from throwing on empty or overflowing input.
        tokenOk = decoded && !decoded->empty() && decoded->find_first_not_of("0123456789") == std::string::npos &&
                  decoded->size() < 10;
        if (tokenOk) offset = std::stoul(*decoded);
      }
      if (path.empty() || path[0] != '/') {
        code = fail(res, 400, "ValidationException", "The parameter path must start with \"/\".");
      } else if (!tokenOk) {
        code = fail(res, 400, "ValidationException", "The specified token is not valid.");
      } else {
        // The closing slash makes the prefix end at a level boundary: "/app" becomes "/app/",
        // which matches "/app/x" but not "/apple/x". A path that already ends in a slash, such as
        // "/", is left alone.
        if (path.back() != '/') path.push_back('/');
        std::vector<std::pair<std::string, std::string>> under;
        // std::map iterates in name order, which gives the promised order and makes the same index
        // mean the same parameter on each page.
        for (const auto& [name, value] : g.params) {
          // The name must be longer than the prefix, so a parameter whose name equals the path
          // with its slash is not listed below itself.
          if (name.size() <= path.size() || name.compare(0, path.size(), path) != 0) continue;
          // A further slash after the prefix means a deeper level: for "/app/", the name
          // "/app/db/user" is skipped unless the request is recursive, while "/app/user" is kept.
          if (!recursive && name.find('/', path.size()) != std::string::npos) continue;
          under.emplace_back(name, value);
        }
        json out = json::object();
        out["Parameters"] = json::array();
        // With 25 matches and a page size of 10, the pages cover 0 to 9, 10 to 19 and 20 to 24,
        // and the first two carry tokens for 10 and 20. An offset past the last match gives end =
        // 25, so the loop does not run and the answer is an empty list without a token.
        size_t end = std::min(under.size(), offset + g.pageSize);
        for (size_t i = offset; i < end; ++i) {
          out["Parameters"].push_back({{"Name", under[i].first},
                                       {"Type", "SecureString"},
                                       {"Value", under[i].second},
                                       {"Version", 1},
                                       {"DataType", "text"}});
        }
        if (end < under.size()) out["NextToken"] = rdz::base::Base64Encode(std::to_string(end));
        res.status = 200;
        res.set_content(out.dump(), "application/x-amz-json-1.1");
        // The comparison guards an unsigned subtraction: with an offset past the last match, end -
        // offset would wrap round to a huge number.
        answered = " params=" + std::to_string(end > offset ? end - offset : 0) +
                   (end < under.size() ? " more" : "");
      }
    }
  }
  logLine(req.method + " " + req.path + " GetParametersByPath" + (region.empty() ? "" : " region=" + region) + asked +
          " -> " + std::to_string(res.status) + answered + (code.empty() ? "" : " " + code));
}

// The metadata service's paths.
void handleMetadata(const httplib::Request& req, httplib::Response& res) {
  int64_t delayMs;
  {
    std::lock_guard lock(gMux);
    delayMs = g.metadataDelayMs;
  }
  // The lock is released first because delay() takes it again.
  delay(delayMs);
  const std::string& p = req.path;
  const std::string credsBase = "/latest/meta-data/iam/security-credentials/";
  // Read once, after the delay, so a new token's lifetime starts when it is issued and an old one
  // is judged at the time of the answer.
  const time_t now = std::time(nullptr);
  // The default for whatever the branches below leave alone: an unknown path, another role's name,
  // or a region path for which no region is configured.
  res.status = 404;
  std::string served;
  if (p == "/latest/api/token") {
    std::string ttl = req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds");
    // std::atol gives 0 for text that is not a number, which the range test below refuses together
    // with a missing header.
    long secs = std::atol(ttl.c_str());
    // Tested before the method and the lifetime, so with version 1 the token path gives the
    // configured status whatever the request looks like.
    if (g.metadataV1Status != 0) {
      res.status = g.metadataV1Status;
    } else if (req.method != "PUT") {
      res.status = 405;
    } else if (ttl.empty() || secs < 1 || secs > 21600) {
      res.status = 400;
    } else {
      std::lock_guard lock(gMux);
      // The size is read and the token stored under one lock, so two requests at the same moment
      // cannot be given the same name.
      std::string token = "standin-token-" + std::to_string(gTokens.size() + 1);
      gTokens[token] = now + secs;
      res.status = 200;
      res.set_content(token, "text/plain");
    }
  } else {
    // With version 1 each read is accepted, and a token that is sent along is ignored.
    bool valid = g.metadataV1Status != 0;
    if (!valid) {
      std::lock_guard lock(gMux);
      auto it = gTokens.find(req.get_header_value("X-aws-ec2-metadata-token"));
      // A missing header looks up the empty string, which is never a key, so it fails like an
      // unknown token. The expiry second itself is already too late: a token issued at second 100
      // for 1 second is good at 100 and refused at 101.
      valid = it != gTokens.end() && it->second > now;
    }
    if (!valid) {
      res.status = 401;
    } else if (p == credsBase) {
      res.status = 200;
      // Clients work in two steps: this answer gives the role's name, and they add it to the same
      // path to fetch the credentials from the next branch.
      res.set_content(g.role, "text/plain");
    } else if (p == credsBase + g.role) {
      json creds = {{"Code", "Success"},          {"Type", "AWS-HMAC"},
                    {"AccessKeyId", g.accessKey}, {"SecretAccessKey", g.secretKey},
                    {"Token", g.sessionToken},    {"Expiration", expiry()}};
      res.status = 200;
      res.set_content(creds.dump(), "application/json");
      served = countServed();
    } else if (p == "/latest/meta-data/placement/region" && g.regionFromPlacement && !g.metadataRegion.empty()) {
      res.status = 200;
      res.set_content(g.metadataRegion, "text/plain");
    } else if (p == "/latest/dynamic/instance-identity/document" && !g.metadataRegion.empty()) {
      res.status = 200;
      res.set_content(json{{"region", g.metadataRegion}, {"instanceId", "i-standin"}}.dump(), "application/json");
    }
  }
  // Marks reads without a token header in the log, under version 1 as well as version 2. The token
  // request itself is left out because it has none to send yet.
  const bool tokenless = p != "/latest/api/token" && !req.has_header("X-aws-ec2-metadata-token");
  logLine(req.method + " " + p + (tokenless ? " (no token)" : "") + " -> " + std::to_string(res.status) + served);
}

// Decodes form encoding, where "+" stands for a space: "a%2Fb+c" becomes "a/b c". A "%" without
// two hexadecimal digits after it is copied as it is, so malformed input does not fail, and
// std::stoi sees only digits it can read.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits just used; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The fields of a form body.
std::map<std::string, std::string> formFields(const std::string& body) {
  // The body is split at "&" and "=" before anything is decoded, so encoded separators inside a
  // value survive: "a=1&b&&c=x%3Dy" gives a as "1", b as empty and c as "x=y". Empty items are
  // dropped, and a repeated name keeps its last value.
  std::map<std::string, std::string> out;
  for (size_t start = 0; start <= body.size();) {
    size_t amp = body.find('&', start);
    std::string item = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = item.find('=');
    if (!item.empty())
      out[percentDecode(item.substr(0, eq))] = eq == std::string::npos ? "" : percentDecode(item.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Works on the input one character at a time, so the ampersands that it writes itself are not
// escaped again.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// AssumeRoleWithWebIdentity.
void handleSts(const httplib::Request& req, httplib::Response& res) {
  uint64_t n;
  {
    std::lock_guard lock(gMux);
    // Takes a number for the request id only; the injected faults and --delay belong to handleSsm
    // and do not apply here.
    n = ++gRequests;
  }
  const std::string requestId = "standin-" + std::to_string(n);
  auto fields = formFields(req.body);
  // Like fail(), it fills the response and returns the code for the log line, here with its
  // leading space. The message is escaped because it can quote fields of the request; the code is
  // inserted directly, so it must be plain text.
  auto failXml = [&](int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(
        "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n  <Error>\n    "
        "<Type>Sender</Type>\n    <Code>" +
            code + "</Code>\n    <Message>" + xmlEscape(message) + "</Message>\n  </Error>\n  <RequestId>" + requestId +
            "</RequestId>\n</ErrorResponse>\n",
        "text/xml");
    return " " + code;
  };
  std::string outcome, served;
  // Indexing the map gives an empty string for a field that was not sent, so absent and empty
  // fields are treated alike by the checks below.
  const std::string role = fields["RoleArn"], session = fields["RoleSessionName"], token = fields["WebIdentityToken"];
  // The checks go from the shape of the request to its content: operation, absence of a signature,
  // required fields, then the configured token and role. A wrong token is thus reported before a
  // wrong role.
  if (fields["Action"] != "AssumeRoleWithWebIdentity" || fields["Version"] != "2011-06-15") {
    outcome = failXml(400, "InvalidAction",
                      "Could not find operation " + fields["Action"] + " for version " + fields["Version"]);
  } else if (!req.get_header_value("Authorization").empty()) {
    outcome = failXml(400, "InvalidParameterCombination", "AssumeRoleWithWebIdentity is not signed.");
  } else if (role.empty() || session.empty() || token.empty()) {
    outcome = failXml(400, "MissingParameter", "RoleArn, RoleSessionName and WebIdentityToken are required.");
  } else if (!g.webIdentityToken.empty() && token != g.webIdentityToken) {
    outcome = failXml(400, "InvalidIdentityToken", "Couldn't retrieve verification key from your identity provider.");
  } else if (!g.roleArn.empty() && role != g.roleArn) {
    outcome = failXml(403, "AccessDenied", "Not authorized to perform sts:AssumeRoleWithWebIdentity");
  } else {
    res.status = 200;
    res.set_content(
        "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
        "  <AssumeRoleWithWebIdentityResult>\n"
        "    <AssumedRoleUser>\n      <Arn>" +
            xmlEscape(role) + "/" + xmlEscape(session) +
            "</Arn>\n"
            "      <AssumedRoleId>AROASTANDIN:" +
            xmlEscape(session) +
            "</AssumedRoleId>\n    </AssumedRoleUser>\n"
            "    <Credentials>\n      <SessionToken>" +
            xmlEscape(g.sessionToken) +
            "</SessionToken>\n"
            "      <SecretAccessKey>" +
            xmlEscape(g.secretKey) +
            "</SecretAccessKey>\n"
            "      <Expiration>" +
            expiry() +
            "</Expiration>\n"
            "      <AccessKeyId>" +
            xmlEscape(g.accessKey) +
            "</AccessKeyId>\n    </Credentials>\n"
            "    <Provider>standin</Provider>\n  </AssumeRoleWithWebIdentityResult>\n"
            "  <ResponseMetadata>\n    <RequestId>" +
            requestId +
            "</RequestId>\n  </ResponseMetadata>\n"
            "</AssumeRoleWithWebIdentityResponse>\n",
        "text/xml");
    served = countServed();
  }
  logLine(req.method + " " + req.path + " AssumeRoleWithWebIdentity role=" + role + " session=" + session + " -> " +
          std::to_string(res.status) + served + outcome);
}

// The container credentials endpoint.
void handleContainer(const httplib::Request& req, httplib::Response& res) {
  std::string served;
  const std::string auth = req.get_header_value("Authorization");
  // No credentials at all and wrong ones are told apart as 401 and 403. With no --container-token
  // both tests are skipped and any Authorization value is accepted, even an unexpected one.
  if (!g.containerToken.empty() && auth.empty()) {
    res.status = 401;
    res.set_content(json{{"code", "Unauthorized"}, {"message", "no authorization token"}}.dump(), "application/json");
  } else if (!g.containerToken.empty() && auth != g.containerToken) {
    res.status = 403;
    res.set_content(json{{"code", "AccessDenied"}, {"message", "the authorization token is not valid"}}.dump(),
                    "application/json");
  } else {
    json creds = {{"AccessKeyId", g.accessKey},
                  {"SecretAccessKey", g.secretKey},
                  {"Token", g.sessionToken},
                  {"Expiration", expiry()},
                  {"RoleArn", "arn:aws:iam::000000000000:role/" + g.role}};
    res.status = 200;
    res.set_content(creds.dump(), "application/json");
    served = countServed();
  }
  logLine(req.method + " " + req.path + " container" + (auth.empty() ? "" : " with authorization") + " -> " +
          std::to_string(res.status) + served);
}

// Does not return, so code after a failed check in main can rely on the checked condition. It is
// also handed to the argument reader as its error handler. The status is 2, which sets these
// errors apart from the 1 returned when the port cannot be bound.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "ssm_standin: %s (see --help)\n", msg.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  int port = 0;
  bool tls = false;
  std::string writeCert;
  rdz::tools::Args args(argc, argv, usageError);
  // Flags take effect in the order given, so a repeated single-valued flag keeps its last value.
  // --params and --param fill the same map, and a later one replaces an earlier value of the same
  // name.
  while (args.Next()) {
    const std::string& a = args.Flag();
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--access-key") {
      g.accessKey = args.Value();
    } else if (a == "--secret-key") {
      g.secretKey = args.Value();
    } else if (a == "--session-token") {
      g.sessionToken = args.Value();
    } else if (a == "--region") {
      g.region = args.Value();
    } else if (a == "--params") {
      std::ifstream in(args.Value());
      // A file that cannot be opened reads as empty, which is not valid JSON, so it ends in the
      // same message as a malformed one.
      json j = json::parse(in, nullptr, false);
      if (j.is_discarded() || !j.is_object()) usageError("--params must name a JSON object of strings");
      for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) usageError("--params: member " + k + " is not a string");
        g.params[k] = v.get<std::string>();
      }
    } else if (a == "--param") {
      std::string kv = args.Value();
      auto eq = kv.find('=');
      // Cut at the first "=", so "/a/b=x=y" sets "/a/b" to "x=y". An empty value is allowed, an
      // empty name is not.
      if (eq == std::string::npos || eq == 0) usageError("--param needs NAME=VALUE");
      g.params[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--page-size") {
      g.pageSize = args.Number();
      // Zero must be refused: a page would then end where it began, and its NextToken would send
      // the client back to the same place for ever.
      if (g.pageSize < 1 || g.pageSize > 10) usageError("--page-size must be 1..10");
    } else if (a == "--listen") {
      listen = args.Value();
    } else if (a == "--port") {
      uint64_t p = args.Number();
      // Checked while still 64 bits wide, before the conversion to int could change the number.
      if (p > 65535) usageError("--port out of range");
      port = static_cast<int>(p);
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--write-cert") {
      writeCert = args.Value();
    } else if (a == "--quiet") {
      g.quiet = true;
    } else if (a == "--metadata") {
      g.metadata = true;
    } else if (a == "--role") {
      g.role = args.Value();
    } else if (a == "--metadata-region") {
      g.metadataRegion = args.Value();
    } else if (a == "--region-from") {
      std::string w = args.Value();
      if (w != "placement" && w != "document") usageError("--region-from must be placement or document");
      g.regionFromPlacement = w == "placement";
    } else if (a == "--metadata-delay") {
      g.metadataDelayMs = args.DelayMs();
    } else if (a == "--metadata-v1") {
      uint64_t c = args.Number();
      if (c != 403 && c != 404 && c != 405) usageError("--metadata-v1 must be 403, 404 or 405");
      g.metadataV1Status = static_cast<int>(c);
    } else if (a == "--sts") {
      g.sts = true;
    } else if (a == "--web-identity-token") {
      g.webIdentityToken = args.Value();
    } else if (a == "--role-arn") {
      g.roleArn = args.Value();
    } else if (a == "--container") {
      g.containerPath = args.Value();
      if (g.containerPath.empty() || g.containerPath[0] != '/') usageError("--container must be a path");
    } else if (a == "--container-token") {
      g.containerToken = args.Value();
    } else if (a == "--credentials-ttl") {
      g.credentialsTtlMs = args.DelayMs();
      // expiry() counts whole seconds, so anything shorter would be served as already expired.
      if (g.credentialsTtlMs < 1000) usageError("--credentials-ttl must be at least 1s");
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
    } else if (a == "--fail-type") {
      g.failType = args.Value();
    } else if (a == "--fail-message") {
      g.failMessage = args.Value();
    } else {
      usageError("unknown flag " + a);
    }
  }
  // Can be tested only after all flags are read, since they may come in any order.
  if (g.accessKey.empty() || g.secretKey.empty()) usageError("--access-key and --secret-key are required");

  // Held through the base class, so the routes, timeouts and shutdown below are written once for
  // both HTTP and HTTPS.
  std::unique_ptr<httplib::Server> svr;
  if (tls) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!rdz::tools::makeSelfSigned(&cert, &key, "ssm-standin")) usageError("cannot generate a certificate");
    // Written before the server is bound, so a client that waits for the port line finds the file
    // complete. Without --tls there is no certificate and --write-cert has no effect.
    if (!writeCert.empty()) {
      FILE* out = std::fopen(writeCert.c_str(), "w");
      if (out == nullptr || PEM_write_X509(out, cert) == 0) usageError("cannot write --write-cert file");
      std::fclose(out);
    }
    svr = std::make_unique<httplib::SSLServer>(cert, key);
    // The TLS context holds its own references to the certificate and key, so these two release
    // only the ones owned here.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  if (!svr->is_valid()) usageError("cannot set up the server");

  if (g.metadata) {
    // The library tries routes in the order they were added and takes the first that matches, so
    // these and the container path must come before the ".*" routes. Without --metadata these
    // paths fall through to handleSsm, which answers 404.
    svr->Put("/latest/.*", handleMetadata);
    svr->Get("/latest/.*", handleMetadata);
  }
  if (!g.containerPath.empty()) svr->Get(g.containerPath, handleContainer);
  // The security token service shares "POST /" with the Parameter Store:
  // its requests are forms and carry no X-Amz-Target.
  svr->Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (g.sts && !req.has_header("X-Amz-Target") &&
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      handleSts(req, res);
    } else {
      handleSsm(req, res);
    }
  });
  // GET and PUT are never valid there, but sending them to handleSsm gives them the JSON error
  // body and a log line.
  svr->Get(".*", handleSsm);
  svr->Put(".*", handleSsm);
  svr->set_read_timeout(120);
  svr->set_write_timeout(120);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before any thread is created, because threads inherit the mask. Otherwise a signal
  // could be delivered to a worker and end the process at once, and sigwait below needs these
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection that the client has closed would otherwise end the whole process; with
  // this the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  // Binding is kept apart from serving so that the port, perhaps picked by the system, is known
  // and printed first. Both ways of failing end up as a value that is not positive.
  int bound = port == 0 ? svr->bind_to_any_port(listen) : (svr->bind_to_port(listen, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "ssm_standin: cannot listen on %s:%d\n", listen.c_str(), port);
    return 1;
  }
  {
    // Printed before the serving thread exists, so no request line can come ahead of the port.
    std::lock_guard lock(gMux);
    std::printf("%d\n", bound);
    std::fflush(stdout);
  }
  std::thread serve([&] { svr->listen_after_bind(); });
  int sig = 0;
  // Waits again if sigwait reports an error; a return of 0 means that SIGINT or SIGTERM arrived.
  while (sigwait(&sigs, &sig) != 0) {
  }
  {
    // Changing the flag under the mutex means that a request in delay() either sees it before
    // going to sleep or is already waiting when the notification comes, so none misses it.
    std::lock_guard lock(gMux);
    gStopping = true;
  }
  // Sent before stop() and join(), because shutdown waits for requests in progress, and one in a
  // long --delay would otherwise hold it up until the delay ran out.
  gStopCv.notify_all();
  svr->stop();
  // The thread uses the server object owned by this function, so it has to finish before main
  // returns and destroys it.
  serve.join();
  return 0;
}
