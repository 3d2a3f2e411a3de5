/*
 * Uploads one object per call as a signed PUT and reports anything but a 200 or 204 answer as a
 * PutError. PutReader loads its stream into memory and passes it to Put, which fills a request,
 * has prepare settle the paths and the endpoint, adds the date, signs, and hands the result to the
 * HTTP client. The order matters: the signature covers the signing path, the content type, the
 * date and the x-amz headers, so these must be final before sign runs. Each call works on its own
 * request and only reads from the S3 handle.
 */
#include "s3/s3.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <pugixml.hpp>

#include "base/digest.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/percent.h"
#include "base/quote.h"
#include "net/http.h"
#include "net/url.h"

namespace rdz::s3 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F need the
  // cast where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unset variable and one set to an empty text look the same to the caller, so USEast moves on
// to its next choice in both cases.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The path as it goes on the request line: every byte other than the
// unreserved characters and "/" percent-encoded.
std::string escapePath(std::string_view path) { return base::PercentEncode(path, "/"); }

// Put takes the scheme and host of its URL from this result, so an endpoint lacking either is
// turned down before anything is signed or sent.
Result<net::Url> parseEndpoint(const std::string& baseurl) {
  auto u = net::ParseUrl(baseurl);
  if (!u) return Err(Sprintf("bad S3 endpoint URL %s: %s", base::Quote(baseurl), u.error().message()));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Err(Sprintf("bad S3 endpoint URL %s: not an http or https URL with a host", base::Quote(baseurl)));
  }
  return *u;
}

}  // namespace

// The environment is read on each call; a Region already made keeps its endpoint when the
// variables change later.
Region USEast() {
  Region r;
  r.Name = "us-east-1";
  r.S3Endpoint = envOr("AWS_ENDPOINT_URL_S3");
  if (r.S3Endpoint.empty()) r.S3Endpoint = envOr("AWS_ENDPOINT_URL");
  if (r.S3Endpoint.empty()) r.S3Endpoint = std::string(kUSEast1Endpoint);
  return r;
}

// `out` is written only after the document has parsed and has a root. A missing child reads as an
// empty text, so a document without any of the five still returns true.
bool ReadErrorDocument(std::string_view body, Error& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  pugi::xml_node root = doc.document_element();
  if (!root) return false;
  out.Code = root.child("Code").text().get();
  out.Message = root.child("Message").text().get();
  out.BucketName = root.child("BucketName").text().get();
  out.RequestId = root.child("RequestId").text().get();
  out.HostId = root.child("HostId").text().get();
  return true;
}

namespace {

// The longest prefix of s of at most n bytes that does not end inside a
// UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, size_t n) {
  // Past this line s[n] exists. The loop moves n back while s[n] is a continuation byte
  // (10xxxxxx), so the cut falls in front of a whole character.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string LoggableText(std::string_view text) {
  // Escaping only lengthens the text: what lies past the first
  // kMaxLoggedText bytes would be cut anyway.
  return std::string(utf8Prefix(base::Printable(utf8Prefix(text, kMaxLoggedText)), kMaxLoggedText));
}

// The status code is set after parsing because a failed parse resets the whole Error. For a 503
// whose document holds only a Code, that Code is kept and the message becomes the status text.
Error BuildError(int statusCode, std::string_view statusText, std::string_view body) {
  Error e;
  if (!ReadErrorDocument(body, e)) e = Error{};
  e.StatusCode = statusCode;
  if (e.Message.empty()) e.Message = std::string(statusText);
  return e;
}

S3::S3(Auth auth, Region region, std::shared_ptr<net::Client> http, std::shared_ptr<base::Clock> clock)
    : auth_(std::move(auth)),
      region_(std::move(region)),
      http_(std::move(http)),
      clock_(clock ? std::move(clock) : base::RealClock()) {
  // Tests the member, since the parameter was moved from and is empty by now. http() dereferences
  // the pointer without a check and relies on this.
  if (!http_) throw Panic("s3: no HTTP client");
}

// Bucket "bkt" and key "a/b" give "/bkt/a/b" for both paths. Call it once per request: a second
// call would put the bucket in front again.
void prepare(request& req, const Region& region) {
  req.prepared = true;
  if (req.path.empty() || req.path[0] != '/') req.path = "/" + req.path;
  req.signpath = "/" + req.bucket + req.path;
  req.baseurl = region.S3Endpoint;
  req.path = req.signpath;
}

std::string FormatDate(base::WallTime t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down to the whole second, so 00:00:00.999 is still written as 00:00:00.
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  // gmtime_r fills the caller's own tm, so concurrent uploads do not share a buffer as they would
  // with gmtime.
  gmtime_r(&secs, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Only the first value of the MD5, type and date headers counts, while an x-amz header contributes
// all its values, joined by commas in the order given.
std::string StringToSign(const request& req) {
  std::string md5, ctype, date;
  bool xamzDate = false;
  std::vector<std::string> xamz;
  for (const auto& [name, values] : req.headers) {
    std::string k = lower(name);
    if (k == "content-md5") {
      if (!values.empty()) md5 = values.front();
    } else if (k == "content-type") {
      if (!values.empty()) ctype = values.front();
    } else if (k == "date") {
      if (!values.empty()) date = values.front();
    } else if (k.rfind("x-amz-", 0) == 0) {
      if (k == "x-amz-date") xamzDate = true;
      std::string line = k + ":";
      for (size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + values[i];
      xamz.push_back(std::move(line));
    }
  }
  // The date then counts through its x-amz line; its usual place stays as an empty line.
  if (xamzDate) date.clear();
  // The map is ordered by the names as written, where "X-Amz-Meta-B" precedes "x-amz-acl";
  // lower-casing reverses the two, so the lines need their own sort.
  std::sort(xamz.begin(), xamz.end());
  // An absent header still takes up its line, because the fields are told apart by position alone.
  std::string out = req.method + "\n" + md5 + "\n" + ctype + "\n" + date + "\n";
  for (const auto& line : xamz) out += line + "\n";
  out += req.signpath;
  return out;
}

// Authorization is not part of the string to sign, so signing an unchanged request again yields
// the same value.
void sign(request& req, const Auth& auth) {
  std::string signature = base::Base64Encode(base::HmacSha1(auth.SecretKey, StringToSign(req)));
  req.headers["Authorization"] = {"AWS " + auth.AccessKey + ":" + signature};
}

PutStatus Bucket::Put(std::string_view key, std::string_view data, std::string_view contentType,
                      std::string_view acl) const {
  request req;
  req.method = "PUT";
  req.bucket = name_;
  req.path = std::string(key);
  req.payload = std::string(data);
  req.headers["Content-Length"] = {std::to_string(data.size())};
  req.headers["Content-Type"] = {std::string(contentType)};
  req.headers["x-amz-acl"] = {std::string(acl)};
  prepare(req, s3_->region());

  auto u = parseEndpoint(req.baseurl);
  if (!u) return PutError(u.error());
  req.headers["Host"] = {u->host};
  req.headers["Date"] = {FormatDate(s3_->clock().Now())};
  sign(req, s3_->auth());

  net::Request r;
  r.method = req.method;
  r.url = u->scheme + "://" + u->host + escapePath(req.path);
  // The transport writes the length of the body itself.
  int64_t declared = 0;
  // Content-Length is not covered by the signature, so it can be taken out after signing.
  if (auto it = req.headers.find("Content-Length"); it != req.headers.end()) {
    if (!it->second.empty()) declared = std::strtoll(it->second.front().c_str(), nullptr, 10);
    req.headers.erase(it);
  }
  if (declared != static_cast<int64_t>(req.payload.size())) {
    return PutError(rdz::Error(Sprintf("http: ContentLength=%d with Body length %d", declared, req.payload.size())));
  }
  for (const auto& [name, values] : req.headers) {
    for (const auto& v : values) r.headers.Add(name, v);
  }
  r.headers.Add("Connection", "close");
  r.body = req.payload;  // req outlives the call
  r.maxBodyBytes = kMaxAnswerBytes;

  // Without an answer the PutError carries the client's error; with one of any other status it
  // carries S3's.
  auto resp = s3_->http().Do(r);
  if (!resp) return PutError(resp.error());
  if (resp->statusCode == 200 || resp->statusCode == 204) return std::nullopt;
  return PutError(BuildError(resp->statusCode, resp->status, resp->body));
}

PutStatus Bucket::PutReader(std::string_view key, std::istream& reader, int64_t length, std::string_view contentType,
                            std::string_view acl) const {
  std::string data;
  if (length > 0) {
    data.resize(static_cast<size_t>(length));
    reader.read(data.data(), length);
    auto got = reader.gcount();
    // A stream that ends early fails here, before any request is made. A length of zero skips the
    // read and uploads an empty object.
    if (got != length) {
      return PutError(rdz::Error(Sprintf("http: ContentLength=%d with Body length %d", length, got)));
    }
  }
  return Put(key, data, contentType, acl);
}

}  // namespace rdz::s3
