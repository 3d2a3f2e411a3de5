/*
 * Turns requests into HTTP/1.1 bytes on a Conn and the bytes of a Conn into a Response. Going out,
 * RequestHead builds the head as text and WriteRequest sends it and the body in one write or two.
 * Coming in, ReadResponse feeds a Beast parser, made afresh for each informational or final
 * response, until the final one is complete. The caller's buffer carries unparsed bytes from one
 * parser to the next and back to the caller, so it has to stay with its connection.
 */
#include "net/http_wire.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstdint>

#include "base/ascii.h"

namespace rdz::net {
namespace bhttp = boost::beast::http;

namespace {

// A body up to this size is copied behind the head and written with it: a
// second write would cost more than the copy.
constexpr size_t kBodyWithHeadBytes = 16 << 10;

// A string body that grows with the bytes as they arrive. Beast's own
// string body reserves the declared length up front, which lets a peer make
// us allocate whatever its "Content-Length" claims.
struct ArrivedStringBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      // Beast may hand over the piece as several buffers in sequence; the returned sum tells it
      // how many bytes were taken.
      size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        body_.append(static_cast<const char*>((*it).data()), (*it).size());
        n += (*it).size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The two limit errors get a text of their own; other parser errors keep Beast's message behind a
// common prefix.
Error mapParseError(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return Error("HTTP response body too large");
  if (ec == bhttp::error::header_limit) return Error("HTTP response header too large");
  return Error("malformed HTTP response: " + ec.message());
}

}  // namespace

std::string RequestHead(const Request& req, const Url& url, bool absoluteForm, const Header& extra) {
  std::string out = req.method + " ";
  if (absoluteForm) out += url.scheme + "://" + url.host;
  out += url.RequestURI();
  out += " HTTP/1.1\r\nHost: ";
  out += req.headers.Has("Host") ? req.headers.Get("Host") : url.host;
  out += "\r\n";
  for (const auto& [k, v] : req.headers.entries()) {
    // These three are settled by this function: a copy of the caller's could repeat "Host" or
    // contradict the length of the body actually sent.
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    out += k + ": " + v + "\r\n";
  }
  // An empty POST states "Content-Length: 0", while a GET without a body gets no length at all.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  for (const auto& [k, v] : extra.entries()) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

Status WriteRequest(Conn& conn, std::string head, std::string_view body, bool* headSent) {
  *headSent = false;
  if (body.size() <= kBodyWithHeadBytes) {
    // `head` is this function's own copy, so appending leaves the caller's string alone. A body of
    // exactly 16384 bytes still takes this way.
    head += body;
    if (auto e = WriteAll(conn, head); !e.ok()) return e;
    *headSent = true;
    return OkStatus();
  }
  if (auto e = WriteAll(conn, head); !e.ok()) return e;
  *headSent = true;
  return WriteAll(conn, body);
}

Result<Response> ReadResponse(Conn& conn, std::string& buffer, bool headRequest, const ReadLimits& limits,
                              const std::function<void()>& onHead, bool* sawBytes, bool* reusable) {
  *reusable = false;
  int informational = 0;
  char tmp[16384];
  for (;;) {
    bhttp::response_parser<ArrivedStringBody> p;
    // Beast takes a 32-bit limit. A plain cast would turn a limit of 2^32 into 0, so larger values
    // are clamped.
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    p.body_limit(limits.maxBodyBytes);
    // Without eager mode the parser stops after the header even when body bytes follow in the same
    // buffer.
    p.eager(true);
    // The answer to a HEAD request may declare a length though no body follows; skip makes the
    // message complete at the end of its head.
    if (headRequest) p.skip(true);
    bool headDone = false;
    for (;;) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        size_t used = p.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
        buffer.erase(0, used);
        // need_more means that the buffer ends inside an element. The bytes not used stay in
        // `buffer` and are offered again after the next read.
        if (ec && ec != bhttp::error::need_more) return Err(mapParseError(ec));
        if (!headDone && p.is_header_done()) {
          headDone = true;
          int code = p.get().result_int();
          // Refused before the body: a declared length is only a claim.
          bool hasBody = !headRequest && code >= 200 && code != 204 && code != 304;
          if (auto len = p.content_length(); hasBody && len && !p.chunked() && *len > limits.maxBodyBytes) {
            return Err("HTTP response body too large");
          }
          // 101 counts as final here although it is a 1xx code, as no other HTTP response follows
          // it.
          if ((code < 100 || code >= 200 || code == 101) && onHead) onHead();
        }
        if (p.is_done()) break;
        // Bytes are left and the parser is moving, so parse on: a read now could block while the
        // rest of the response is already here.
        if (!ec && used > 0 && !buffer.empty()) continue;
        // The parser takes body bytes as they come but waits for a whole
        // line of a chunk's size and extensions, or of a trailer: one that
        // never ends must not grow the buffer for ever.
        if (buffer.size() > limits.maxHeaderBytes) {
          return Err(headDone ? "HTTP response chunk line or trailer too large" : "HTTP response header too large");
        }
      }
      auto r = conn.Read(tmp, sizeof tmp);
      if (!r) {
        if (r.error().kind() != ErrorKind::kEOF) return Err(r.error());
        // `*sawBytes` is read here but not reset on entry, so the caller must set it before the
        // call. With nothing received, the connection's own EOF is passed on unchanged.
        if (!*sawBytes && buffer.empty()) return Err(r.error());
        boost::beast::error_code ec;
        // A body with neither a length nor chunks ends when the connection closes, and put_eof
        // completes it. In a message cut short it reports an error instead.
        p.put_eof(ec);
        if (ec || !p.is_done()) return Err("unexpected EOF", ErrorKind::kEOF);
        break;
      }
      *sawBytes = true;
      // At most maxHeaderBytes are left over before a read, so after it the buffer holds no more
      // than that plus 16384 bytes: 20480 for a limit of 4096.
      buffer.append(tmp, *r);
    }
    int code = p.get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      // Five informational responses pass and the sixth fails, so a peer cannot keep the loop
      // going with them.
      if (++informational > 5) return Err("too many 1xx informational responses");
      continue;
    }
    Response resp;
    resp.statusCode = code;
    auto reason = p.get().reason();
    resp.status = std::to_string(code);
    if (!reason.empty()) resp.status += " " + std::string(reason.data(), reason.size());
    resp.proto = p.get().version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : p.get()) {
      resp.headers.Add(std::string(f.name_string().data(), f.name_string().size()),
                       std::string(f.value().data(), f.value().size()));
    }
    // A HEAD or 304 answer can have a length here and still an empty body.
    if (auto len = p.content_length(); len && !p.chunked()) resp.contentLength = static_cast<int64_t>(*len);
    *reusable = p.keep_alive() && code != 101;
    resp.body = std::move(p.get().body());
    return resp;
  }
}

}  // namespace rdz::net
