// The test kit's fake HTTP transport: the one to use wherever a test needs
// an API (or any HTTP peer) that answers from a script instead of the
// network. It records every request with a copy of its body and the status
// it answered with, so a test can check what was sent and what was taken.
// Tests that need a real peer use the stand-ins in tools/ instead.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_message.h"

namespace rdz::testkit {

class ScriptedApi final : public net::RoundTripper {
 public:
  using Answer = std::function<Result<net::Response>(const net::Request&)>;

  // One request as it was sent, with what it was answered.
  struct Sent {
    net::Request req;    // with an empty body: see `body`
    std::string body;    // a copy: the request only borrows its body
    int statusCode = 0;  // 0 when the answer was an error
  };

  // An answer with this status and an empty body.
  static Answer Status(int code, std::string text);
  // No answer: the transport fails with this error.
  static Answer Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // This response or error, as it stands.
  static Answer Reply(Result<net::Response> r);
  // Runs `before` (for instance: move a fake clock), then answers with `a`.
  static Answer After(std::function<void()> before, Answer a);

  // Appends to the script; each request takes the next answer, and a
  // request that finds the script empty is answered "200 OK", empty.
  void Then(Answer a);
  void Then(size_t times, const Answer& a);
  void Then(Result<net::Response> r) { Then(Reply(std::move(r))); }

  // Runs in place of the usual cancellation (which fails the request's
  // token) for every CancelRequest.
  void OnCancel(std::function<void(const net::Request&)> f);

  Result<net::Response> RoundTrip(const net::Request& req) override;
  void CancelRequest(const net::Request& req) override;
  void CloseIdleConnections() override {}

  std::vector<Sent> Requests() const;
  size_t RequestCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Sent> sent_;
  std::function<void(const net::Request&)> onCancel_;
};

}  // namespace rdz::testkit
