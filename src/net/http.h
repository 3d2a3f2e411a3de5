// The HTTP client: a RoundTripper (normally the transport) with an overall
// time-out per request.
//
// Thread-safety: a Client may be used by any number of threads at once.
#pragma once

#include <memory>
#include <utility>

#include "net/http_message.h"

namespace rdz::net {

// Sends requests through a RoundTripper with an overall time-out per
// request, measured from the start of sending to the end of reading the
// body; when it runs out, the request is cancelled through the
// RoundTripper. It never follows redirects. Errors are RequestError's; a
// request that ran out of time fails with "request canceled
// (Client.Timeout exceeded)".
class Client {
 public:
  // The overall time-out runs on `clock` (null: the real one).
  Client(std::shared_ptr<RoundTripper> transport, Duration timeout, std::shared_ptr<base::Clock> clock = nullptr)
      : transport_(std::move(transport)), timeout_(timeout), clock_(clock ? std::move(clock) : base::RealClock()) {}
  Result<Response> Do(const Request& req);
  Duration timeout() const { return timeout_; }
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  Duration timeout_;
  std::shared_ptr<base::Clock> clock_;
};

// A request's failure as a client reports it: `Post "URL": CAUSE`, with the
// method in title case ("Get" for none), the URL without its password, and
// the cause's kind.
Error RequestError(const Request& req, const Error& cause);

}  // namespace rdz::net
