// The HTTP/1.1 wire format over a Conn: a request's head and body going
// out, a response coming in (Boost.Beast's parser, within size limits).
//
// Thread-safety: each call works on the connection it is given, which must
// not be used by another reader or writer meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/http_message.h"
#include "net/url.h"

namespace rdz::net {

// The head of `req` for `url`, up to and with the empty line: the request
// line (the target in absolute form when `absoluteForm`, for a proxy),
// "Host" (the caller's, else the URL's), the caller's fields but for "Host",
// "Content-Length" and "Transfer-Encoding", a "Content-Length" when there is
// a body or the method carries one (POST, PUT, PATCH), then `extra`.
std::string RequestHead(const Request& req, const Url& url, bool absoluteForm, const Header& extra);

// Writes a request: `head` and then `body`. A short body goes out in the
// same write as the head; a longer one is written from the caller's bytes
// as they are. On failure `*headSent` tells whether the first write (the
// head, with a short body) had gone out in full, so that the server may hold
// a complete head; before that it cannot have taken the request.
Status WriteRequest(Conn& conn, std::string head, std::string_view body, bool* headSent);

struct ReadLimits {
  size_t maxHeaderBytes = 1 << 20;
  size_t maxBodyBytes = 64 << 20;
};

// Reads one response from `conn`, skipping 1xx informational ones (up to
// five). `buffer` holds bytes already read and keeps what follows the
// response. `headRequest`: the response has no body. `onHead` runs once the
// final response's head is complete. `*sawBytes` tells whether any byte
// arrived; `*reusable` whether the connection may carry another request.
// The header limit also bounds a chunk's size line and the trailer; a
// declared length above the body limit fails as soon as the head is read.
// Errors: "malformed HTTP response: ...", "HTTP response header too large",
// "HTTP response chunk line or trailer too large",
// "HTTP response body too large", "unexpected EOF" (kind kEOF), and the
// connection's own errors ("EOF" when it ended before the first byte).
Result<Response> ReadResponse(Conn& conn, std::string& buffer, bool headRequest, const ReadLimits& limits,
                              const std::function<void()>& onHead, bool* sawBytes, bool* reusable);

}  // namespace rdz::net
