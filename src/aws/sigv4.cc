/*
 * Signs a request with AWS Signature Version 4. Sign adds the date and session token headers, then
 * runs CanonicalRequest, StringToSign and Signature, each fed with the output of the one before,
 * and puts the result into the Authorization header. The same date string has to go into each step
 * that takes one, as the service recomputes the signature from the header. The helpers keep no
 * state between calls.
 */
#include "aws/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "base/digest.h"
#include "base/percent.h"

namespace rdz::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing spaces dropped, inner runs of spaces folded to one.
std::string trimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A space is only noted here and written before the next other character, so " a \t b "
      // becomes "a b" and nothing trails.
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Every byte but the unreserved characters and "/" as "%XX".
std::string encodePath(std::string_view path) { return base::PercentEncode(path, "/"); }

// The first 8 characters are the day: "20251215T153005Z" with "us-east-1" and "ssm" gives
// "20251215/us-east-1/ssm/aws4_request".
std::string scope(std::string_view amzDate, std::string_view region, std::string_view service) {
  std::string s(amzDate.substr(0, 8));
  s.append("/").append(region).append("/").append(service).append("/aws4_request");
  return s;
}

// Lower-case name -> values in order of appearance.
std::map<std::string, std::vector<std::string>> canonicalHeaders(const SigningRequest& req) {
  // The map's order is the sorted order the signature requires. The header lines and the
  // SignedHeaders list both come from it, so they agree.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, value] : req.headers) out[lower(name)].push_back(trimAll(value));
  return out;
}

}  // namespace

std::string AmzDate(base::WallTime t) {
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SignedHeaders(const SigningRequest& req) {
  std::string out;
  for (const auto& [name, values] : canonicalHeaders(req)) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

// A path "/a b" is signed as "/a%2520b": the first pass gives "/a%20b", the second encodes its
// "%". The query goes in as it stands, so it must already be sorted and encoded.
std::string CanonicalRequest(const SigningRequest& req) {
  // Services other than S3 sign the path as sent, encoded once more.
  std::string out =
      req.method + "\n" + encodePath(encodePath(req.path.empty() ? "/" : req.path)) + "\n" + req.query + "\n";
  for (const auto& [name, values] : canonicalHeaders(req)) {
    out += name;
    out.push_back(':');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += values[i];
    }
    out.push_back('\n');
  }
  out.push_back('\n');
  out += SignedHeaders(req);
  out.push_back('\n');
  out += base::Sha256Hex(req.body);
  return out;
}

std::string StringToSign(std::string_view amzDate, std::string_view region, std::string_view service,
                         std::string_view canonicalRequest) {
  std::string out(kAlgorithm);
  out.push_back('\n');
  out.append(amzDate).push_back('\n');
  out += scope(amzDate, region, service);
  out.push_back('\n');
  out += base::Sha256Hex(canonicalRequest);
  return out;
}

// The output of each HMAC is the key of the next, which ties the signing key to one day, region
// and service; only the last result is turned into hex.
std::string Signature(std::string_view secretKey, std::string_view amzDate, std::string_view region,
                      std::string_view service, std::string_view stringToSign) {
  std::string key = base::HmacSha256("AWS4" + std::string(secretKey), amzDate.substr(0, 8));
  key = base::HmacSha256(key, region);
  key = base::HmacSha256(key, service);
  key = base::HmacSha256(key, "aws4_request");
  return base::HexEncode(base::HmacSha256(key, stringToSign));
}

std::string AuthorizationValue(std::string_view accessKey, std::string_view amzDate, std::string_view region,
                               std::string_view service, std::string_view signedHeaders, std::string_view signature) {
  std::string out(kAlgorithm);
  out.append(" Credential=").append(accessKey).append("/").append(scope(amzDate, region, service));
  out.append(", SignedHeaders=").append(signedHeaders);
  out.append(", Signature=").append(signature);
  return out;
}

// Expects a request not yet signed, with its other headers in place, since headers are appended
// and those present by then are signed. The returned canonicalRequest holds the session token, so
// it must stay out of logs.
SignedRequest Sign(SigningRequest& req, const AwsCredentials& creds, std::string_view region, std::string_view service,
                   base::WallTime now) {
  std::string date = AmzDate(now);
  req.headers.emplace_back("X-Amz-Date", date);
  if (!creds.SessionToken.empty()) req.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  SignedRequest out;
  out.canonicalRequest = CanonicalRequest(req);
  out.stringToSign = StringToSign(date, region, service, out.canonicalRequest);
  out.authorization = AuthorizationValue(creds.AccessKeyId, date, region, service, SignedHeaders(req),
                                         Signature(creds.SecretAccessKey, date, region, service, out.stringToSign));
  // Added last, because the signature cannot cover the header that carries it.
  req.headers.emplace_back("Authorization", out.authorization);
  return out;
}

}  // namespace rdz::aws
