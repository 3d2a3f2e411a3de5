/*
 * Answers HTTP requests from a queue of callables and keeps a record of each request. The
 * factories build those callables, Then queues them, and RoundTrip takes one per request, runs it
 * and notes the status. One mutex guards the script, the record and the cancel hook, but answers
 * and hooks run without it.
 */
#include "testkit/transport_testing.h"

#include <utility>

namespace rdz::testkit {

ScriptedApi::Answer ScriptedApi::Status(int code, std::string text) {
  return [code, text](const net::Request&) -> Result<net::Response> {
    net::Response r;
    r.statusCode = code;
    r.status = text;
    r.contentLength = 0;
    return r;
  };
}

ScriptedApi::Answer ScriptedApi::Fail(std::string message, ErrorKind kind) {
  return [message, kind](const net::Request&) -> Result<net::Response> { return Err(message, kind); };
}

ScriptedApi::Answer ScriptedApi::Reply(Result<net::Response> r) {
  return [r = std::move(r)](const net::Request&) { return r; };
}

// The hook runs when the request is made, not when the answer is queued.
ScriptedApi::Answer ScriptedApi::After(std::function<void()> before, Answer a) {
  return [before = std::move(before), a = std::move(a)](const net::Request& req) {
    before();
    return a(req);
  };
}

void ScriptedApi::Then(Answer a) {
  std::lock_guard l(mu_);
  script_.push_back(std::move(a));
}

void ScriptedApi::Then(size_t times, const Answer& a) {
  for (size_t i = 0; i < times; ++i) Then(a);
}

void ScriptedApi::OnCancel(std::function<void(const net::Request&)> f) {
  std::lock_guard l(mu_);
  onCancel_ = std::move(f);
}

Result<net::Response> ScriptedApi::RoundTrip(const net::Request& req) {
  Answer a;
  size_t index;
  {
    std::lock_guard l(mu_);
    index = sent_.size();
    sent_.push_back({req, std::string(req.body), 0});
    sent_.back().req.body = {};  // it would outlive the bytes it points at
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  // The lock is free here, so an answer may itself call Then or Requests without deadlock. An
  // empty script leaves `a` empty, which selects the default.
  auto resp = a ? a(req) : Status(200, "200 OK")(req);
  if (resp) {
    std::lock_guard l(mu_);
    // Looked up by index, since other requests may have grown the vector and moved its elements
    // meanwhile.
    sent_[index].statusCode = resp->statusCode;
  }
  return resp;
}

void ScriptedApi::CancelRequest(const net::Request& req) {
  std::function<void(const net::Request&)> f;
  {
    std::lock_guard l(mu_);
    // Copied so that the hook can run unlocked.
    f = onCancel_;
  }
  if (f) {
    f(req);
  } else {
    RoundTripper::CancelRequest(req);
  }
}

std::vector<ScriptedApi::Sent> ScriptedApi::Requests() const {
  std::lock_guard l(mu_);
  return sent_;
}

size_t ScriptedApi::RequestCount() const {
  std::lock_guard l(mu_);
  return sent_.size();
}

}  // namespace rdz::testkit
