// HTTP/1.1 messages as whole values: header fields, a request, a response,
// and RoundTripper, the interface of whatever sends one request and hands
// back its whole response (the transport, a logging wrapper, a test fake).
//
// Thread-safety: messages are plain values. A Request is one-shot: its
// cancel token stays cancelled. RoundTripper implementations must take any
// number of requests at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/cancel.h"

namespace rdz::net {

// Header fields in order; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header headers;
  std::string body;
  // Cancelling it makes the request fail; shared so that a timer or another
  // thread can hold it.
  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  // The overall time-out for Client::Do; 0 takes the client's own.
  Duration timeout{0};
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK": the code and the reason phrase as sent
  std::string proto;   // "HTTP/1.1"
  Header headers;
  std::string body;
  int64_t contentLength = -1;  // as declared; -1 when unknown or decompressed
  bool uncompressed = false;   // the transport decompressed the body
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
  // Makes the request (in flight or not yet sent) fail with "request canceled".
  virtual void CancelRequest(const Request& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// The error of a cancelled request: "request canceled" (kind kCanceled).
Error CanceledError();
// Why a cancelled token was cancelled: its reason, else CanceledError().
Error CancelReason(const CancelToken& t);

// A method or header field name: one or more token characters.
bool IsToken(std::string_view s);
// A header field value that cannot split the head: no CR, LF or NUL.
bool IsFieldValue(std::string_view s);

// The "Basic" credentials of a user and password, as "Proxy-Authorization"
// carries them.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace rdz::net
