// A minimal S3 client: stores one object in a bucket with one signed PUT.
//
// Requests are path-style ("/" bucket "/" key on the region's endpoint) and
// signed with signature version 2 of the S3 REST API: an "Authorization"
// header "AWS " access key ":" signature, the signature being the Base64
// HMAC-SHA1 of a fixed string to sign under the secret key. They go through
// the HTTP client the S3 handle was made with (start-up hands over the
// process's default client, with its overall time-out of 60 s), each on a
// connection closed after the answer. Any answer
// other than 200 or 204 is an error built from S3's XML error document.
//
// The only region used is "us-east-1". Its endpoint is
// https://s3.amazonaws.com unless the environment names another one in
// AWS_ENDPOINT_URL_S3 or, failing that, AWS_ENDPOINT_URL (an S3-compatible
// store, or a local stand-in); the signing path stays "/" bucket "/" key.
//
// Threading: a Bucket is read-only once made; every upload builds its own
// request, headers and signature, so uploads may run from several threads
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"

namespace rdz::s3 {

// The AWS credentials.
struct Auth {
  std::string AccessKey;
  std::string SecretKey;
};

struct request;

// The region requests go to: its name and its S3 endpoint.
struct Region {
  std::string Name;
  std::string S3Endpoint;
};

inline constexpr std::string_view kUSEast1Endpoint = "https://s3.amazonaws.com";

// The region "us-east-1", its S3 endpoint read from the environment (see the
// header comment).
Region USEast();

// S3's answer to a failed request.
struct Error {
  int StatusCode = 0;
  std::string Code;
  std::string Message;  // the error's text
  std::string BucketName;
  std::string RequestId;
  std::string HostId;
};

// The Error of an answer: the child elements Code, Message, BucketName,
// RequestId and HostId of the XML document in `body` (whatever its root is
// called; a body that is not such a document leaves them empty), the status
// code, and the status text as the message when S3 sent none.
Error BuildError(int statusCode, std::string_view statusText, std::string_view body);

// Reads the fields of an S3 XML error document into `out`; false when the
// body is not a well-formed XML document.
bool ReadErrorDocument(std::string_view body, Error& out);

// The most of an answer's body that is read: an error document is small, and
// a larger answer fails the upload ("HTTP response body too large") before
// it is read to its end or parsed.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The longest text of S3's that goes into a log line, in bytes.
inline constexpr size_t kMaxLoggedText = 1024;

// Text from S3's answer as it may be logged: control characters, line breaks
// and invalid UTF-8 escaped as in base::Printable, then cut to at most
// kMaxLoggedText bytes (never inside a UTF-8 sequence).
std::string LoggableText(std::string_view text);

// Why an upload failed: S3's answer, or no usable answer at all (a bad
// endpoint, a transport failure). message() is the text to log; for S3's
// answer it is its message made loggable.
class PutError {
 public:
  explicit PutError(Error s3) : message_(LoggableText(s3.Message)), s3_(std::move(s3)) {}
  explicit PutError(rdz::Error other) : message_(other.message()), other_(std::move(other)) {}

  const std::string& message() const { return message_; }
  // S3's answer, when there was one.
  const std::optional<Error>& S3() const { return s3_; }
  // The transport's or URL's error, when there was no answer.
  const std::optional<rdz::Error>& Other() const { return other_; }

 private:
  std::string message_;
  std::optional<Error> s3_;
  std::optional<rdz::Error> other_;
};
using PutStatus = std::optional<PutError>;

class S3 {
 public:
  // Requests go through `http` (required); `clock` dates them (null: the
  // real clock).
  S3(Auth auth, Region region, std::shared_ptr<net::Client> http, std::shared_ptr<base::Clock> clock = nullptr);

  const Auth& auth() const { return auth_; }
  const Region& region() const { return region_; }
  net::Client& http() const { return *http_; }
  base::Clock& clock() const { return *clock_; }

 private:
  Auth auth_;
  Region region_;
  std::shared_ptr<net::Client> http_;
  std::shared_ptr<base::Clock> clock_;
};

// A bucket handle. The name is used as it is: "us-east-1" neither has a
// bucket endpoint nor asks for lower-case names.
class Bucket {
 public:
  Bucket(std::shared_ptr<const S3> s3, std::string name) : s3_(std::move(s3)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Uploads `data` under `key`.
  PutStatus Put(std::string_view key, std::string_view data, std::string_view contentType, std::string_view acl) const;
  // Uploads `length` bytes read from `reader` under `key`.
  PutStatus PutReader(std::string_view key, std::istream& reader, int64_t length, std::string_view contentType,
                      std::string_view acl) const;

 private:
  std::shared_ptr<const S3> s3_;
  std::string name_;
};

// One request being built.
struct request {
  std::string method;
  std::string bucket;
  std::string path;      // the key, with a leading "/" once prepared
  std::string signpath;  // the canonical resource of the signature
  std::map<std::string, std::vector<std::string>> params;
  std::map<std::string, std::vector<std::string>> headers;
  std::string baseurl;
  std::string payload;
  bool prepared = false;
};

// The one-time preparation: leading "/" on the path, the signing path
// "/" bucket path, the endpoint of `region` as the base URL and the same
// text as the request path.
void prepare(request& req, const Region& region);

// The form of the "Date" header: "Mon, 02 Jan 2006 15:04:05 UTC".
std::string FormatDate(base::WallTime t);

// The string to sign of a request (signature version 2).
std::string StringToSign(const request& req);
// Sets "Authorization" from the string to sign and the credentials.
void sign(request& req, const Auth& auth);

}  // namespace rdz::s3
