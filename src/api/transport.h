// The HTTP transport as the API client sees it.
//
// HttpDoer sends one HTTP/1.1 request and returns the whole answer. The
// process-wide implementation sits on the network module's transport; tests
// plug in their own. Implementations must be safe to call from many threads
// at once, must not follow redirects (a 3xx answer is returned as it is),
// and must read the answer body to its end before returning.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rdz::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;  // sent in this order, names as given
  // The body bytes; they belong to the caller and outlive the call.
  std::string_view body;
  bool hasBody = false;
  // Bounds the whole exchange, from the start of sending to the end of the
  // answer body. Zero means no bound.
  std::chrono::nanoseconds timeout{0};
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "200 OK"
  HeaderList headers;
  std::string body;
  int64_t contentLength = -1;  // the declared length, or -1 when none

  // The first value of a header, matched without regard to case; empty when
  // there is none.
  std::string Header(std::string_view name) const;
};

class HttpDoer {
 public:
  virtual ~HttpDoer() = default;
  // Sends the request. An error means no answer came back (connection,
  // TLS, time-out, cancellation, ...); its text names the cause.
  virtual Result<HttpResponse> Do(const HttpRequest& req) = 0;
};

}  // namespace rdz::api
