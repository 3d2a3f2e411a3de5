/*
 * Sends one request through the RoundTripper while a timer races it, and turns a failure into an
 * error that names the method and URL. The timer cancels the token the request shares, which makes
 * RoundTrip fail; a flag tells that apart from other failures.
 */
#include "net/http.h"

#include <atomic>

#include "base/ascii.h"
#include "net/url.h"

namespace rdz::net {

Result<Response> Client::Do(const Request& req) {
  Duration limit = req.timeout > Duration::zero() ? req.timeout : timeout_;
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Timer> timer;
  if (limit > Duration::zero()) {
    // What the cancellation needs of the request: its URL and its token.
    auto stub = std::make_shared<Request>();
    stub->method = req.method;
    stub->url = req.url;
    stub->cancel = req.cancel;
    timer = clock_->AfterFunc(limit, [rt = transport_, stub, timedOut] {
      // Set before the cancellation, so that whoever sees the failure it causes also sees the
      // flag.
      timedOut->store(true);
      rt->CancelRequest(*stub);
    });
  }
  auto r = transport_->RoundTrip(req);
  if (timer) timer->Stop();
  // An answer wins even when the timer has fired meanwhile.
  if (r) return r;
  if (timedOut->load())
    return Err(RequestError(req, Error("request canceled (Client.Timeout exceeded)", ErrorKind::kCanceled)));
  return Err(RequestError(req, r.error()));
}

Error RequestError(const Request& req, const Error& cause) {
  std::string method = req.method.empty() ? "Get" : req.method.substr(0, 1) + ToLower(req.method.substr(1));
  auto u = ParseUrl(req.url);
  std::string shown = u ? u->Redacted() : RedactUrlText(req.url);
  return Error(method + " \"" + shown + "\": " + cause.message(), cause.kind());
}

}  // namespace rdz::net
