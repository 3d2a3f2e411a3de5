// HTTP/1.1 messages as whole values: header fields, a request, a response,
// and RoundTripper, the interface of whatever sends one request and hands
// back its whole response (the transport, a logging wrapper, a test fake).
// The API client and the transport share these types: a request goes down
// and its response comes up without being copied into other forms.
//
// Thread-safety: messages are plain values. A Request is one-shot: its
// cancel token stays cancelled. RoundTripper implementations must take any
// number of requests at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace rdz::net {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Header fields in order; names compare without regard to case.
class Header {
 public:
  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> fields) : entries_(fields) {}

  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  void Reserve(size_t n) { entries_.reserve(n); }
  const HeaderFields& entries() const { return entries_; }
  // The same fields in the same order, names compared exactly.
  bool operator==(const Header&) const = default;

 private:
  HeaderFields entries_;
};

// One request, as the API client makes it and the transport sends it.
struct Request {
  std::string method = "GET";
  std::string url;
  Header headers;  // sent in this order, names as given
  // The body bytes. They are borrowed: they belong to the caller and must
  // outlive the call, and go to the connection from there.
  std::string_view body;
  // Cancelling it makes the request fail; shared so that a timer or another
  // thread can hold it.
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  // The overall time-out for Client::Do; 0 takes the client's own.
  Duration timeout{0};
  // The largest response body taken for this request, after decompression;
  // 0 takes the transport's own limit, which bounds it in any case. A larger
  // body fails the request ("HTTP response body too large") without being
  // read to its end.
  size_t maxBodyBytes = 0;
};

// One whole response: its body has been read to the end.
struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK": the code and the reason phrase as sent
  Header headers;
  std::string body;
  int64_t contentLength = -1;  // as declared; -1 when unknown or decompressed
  std::string proto;           // "HTTP/1.1"
  bool uncompressed = false;   // the transport decompressed the body
};

// Sends one request and hands back its whole response; must not follow
// redirects (a 3xx answer is returned as it is). An error means no answer
// came back (connection, TLS, time-out, cancellation, ...); its text names
// the cause.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
  // Makes the request (in flight or not yet sent) fail: cancels its token
  // with "request canceled".
  virtual void CancelRequest(const Request& req);
  // Closes connections kept for reuse; nothing for a RoundTripper that
  // keeps none.
  virtual void CloseIdleConnections() {}
};

// The error of a cancelled request: "request canceled" (kind kCanceled).
Error CanceledError();
// Why a cancelled token was cancelled: its reason, else CanceledError().
Error CancelReason(const CancelToken& t);

// A method or header field name: one or more token characters.
bool IsToken(std::string_view s);
// The canonical form of a header name: the first letter and every letter
// after a "-" in upper case, the rest in lower case ("content-type" ->
// "Content-Type"). A name that is no token is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);
// A header field value that cannot split the head: no CR, LF or NUL.
bool IsFieldValue(std::string_view s);

// The "Basic" credentials of a user and password, as "Proxy-Authorization"
// carries them.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace rdz::net
