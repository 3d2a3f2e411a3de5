#include "api/client.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/gzip.h"
#include "base/json_answer.h"
#include "base/quote.h"
#include "log/log.h"
#include "net/setup.h"
#include "net/url.h"

namespace rdz::api {

namespace {


// Every client ever made, in creation order. Clients are never removed.
struct Registry {
  std::mutex mux;
  std::vector<std::shared_ptr<Client>> clients;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor
  return *r;
}

// The network set-up's process-wide transport, looked up at each request so
// that a later NetSetup reaches clients made before it. It logs every
// cancellation (see net/setup.h).
class ProcessTransport final : public net::RoundTripper {
 public:
  Result<net::Response> RoundTrip(const net::Request& req) override { return net::ProcessTransport()->RoundTrip(req); }
  void CancelRequest(const net::Request& req) override { net::ProcessTransport()->CancelRequest(req); }
  void CloseIdleConnections() override { net::ProcessTransport()->CloseIdleConnections(); }
};

// The largest answer body or series body that is decompressed.
constexpr std::size_t kMaxUncompressed = std::size_t{4} << 30;

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The first 50 bytes of an unexpected answer, unprintable bytes as ".", in
// double quotes with `"` and `\` escaped.
std::string quotedPreview(std::string_view body) {
  std::string out = "\"";
  for (std::size_t i = 0; i < body.size() && i < 50; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 32 || c > 126) c = '.';
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool isRedirect(const net::Response& r) {
  switch (r.statusCode) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !r.headers.Get("Location").empty();
    default:
      return false;
  }
}

}  // namespace

std::string UserAgent() { return "norrith-api-client/" + std::string(ClientVersion); }

stream stream::Over(std::string_view bytes, std::string contentType, std::string contentEncoding, bool gzipIt) {
  stream s;
  s.borrowed_ = bytes;
  s.contentType_ = std::move(contentType);
  s.contentEncoding_ = std::move(contentEncoding);
  s.gzipIt_ = gzipIt;
  return s;
}
stream stream::Owning(std::string bytes, std::string contentType, std::string contentEncoding, bool gzipIt) {
  stream s;
  s.owned_ = std::move(bytes);
  s.contentType_ = std::move(contentType);
  s.contentEncoding_ = std::move(contentEncoding);
  s.gzipIt_ = gzipIt;
  return s;
}

Client::Client(std::string token, std::shared_ptr<net::RoundTripper> transport, std::string baseURL)
    : http_(std::move(transport), kRequestTimeout), token_(std::move(token)), baseURL_(std::move(baseURL)) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", UserAgent()},
  };
}

std::shared_ptr<Client> NewClient(std::string token, std::shared_ptr<net::RoundTripper> transport,
                                  std::string baseURL) {
  if (!transport) transport = std::make_shared<ProcessTransport>();
  std::shared_ptr<Client> c(new Client(std::move(token), std::move(transport), std::move(baseURL)));
  auto& reg = registry();
  std::lock_guard lock(reg.mux);
  reg.clients.push_back(c);
  return c;
}

std::string buildQueryString(const std::map<std::string, std::string>& params) {
  if (params.empty()) return {};
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : params) {  // std::map: ascending byte order
    if (!first) out += '&';
    first = false;
    out += net::QueryEscape(k);
    out += '=';
    out += net::QueryEscape(v);
  }
  return out;
}

std::string RequestKind(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return "_";
  auto end = path.find('/', 1);
  auto seg = path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  return seg.empty() ? "_" : std::string(seg);
}

Result<std::string> unGzipPayload(std::string_view bytes) { return base::GzipDecompress(bytes, kMaxUncompressed); }

Result<stream> Client::streamJson(const JsonValue& value) const {
  std::string out;
  base::JsonWriter w(out);
  value(w);
  if (auto e = w.status(); !e.ok()) return Err(*e);
  return stream::Owning(std::move(out), "application/json", "", true);
}

Result<std::string> Client::gzipStream(const stream& s) const { return base::GzipCompress(s.data(), compressionLevel_); }

void Client::count(std::string_view path, uint64_t bytes) {
  std::string kind = RequestKind(path);
  std::lock_guard lock(statsMux_);
  ++requestCount_;
  if (bytes > 0) bytesSent_[kind] += bytes;
}

Stats Client::GetStats() const {
  Stats s;
  std::lock_guard lock(statsMux_);
  s.requests = requestCount_;
  s.kinds = bytesSent_;
  for (const auto& [k, n] : bytesSent_) s.bytes += n;
  return s;
}

Stats ProcessStats() {
  Stats total;
  auto& reg = registry();
  std::lock_guard lock(reg.mux);
  for (const auto& c : reg.clients) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, n] : s.kinds) total.kinds[k] += n;
  }
  return total;
}

ApiResult Client::makeRequest(std::string_view method, std::string_view path,
                              const std::map<std::string, std::string>& params, Body body, const ResultPlace& result) {
  ApiResult out;

  // In read-only mode a change is answered at once and never sent.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    out.resp = ApiResponse{200, "200 OK"};
    return out;
  }

  // The body: a JSON value becomes a stream that asks to be gzipped.
  if (auto* value = std::get_if<JsonValue>(&body)) {
    auto s = streamJson(*value);
    if (!s) {
      out.err = s.error();
      return out;
    }
    body = std::move(*s);
  }
  std::string contentType = "application/json";
  std::string contentEncoding;
  std::string compressed;
  std::string_view payload;
  if (auto* s = std::get_if<stream>(&body)) {
    contentType = s->contentType();
    contentEncoding = s->contentEncoding();
    if (gzipEnabled_ && s->gzipIt()) {
      auto z = gzipStream(*s);
      if (!z) {
        out.err = z.error();
        return out;
      }
      compressed = std::move(*z);
      payload = compressed;
      contentEncoding = "gzip";
    } else {
      payload = s->data();
    }
  }
  const uint64_t byteCount = payload.size();

  // The URL and the headers; the request borrows the body.
  net::Request req;
  req.method = std::string(method);
  req.url = Sprintf("%s/%s%s%s", baseURL_, APIVersion, path, buildQueryString(params));
  // A URL that does not parse, or is not HTTP, is never sent nor counted.
  auto parsed = net::ParseUrl(req.url);
  if (!parsed) {
    out.err = parsed.error();
    return out;
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    out.err = Error(Sprintf("parse %s: unsupported protocol scheme", base::Quote(net::RedactUrlText(req.url))));
    return out;
  }
  req.body = payload;
  req.timeout = kRequestTimeout;
  req.headers.Reserve(Headers.size() + 2);
  for (const auto& [k, v] : Headers) req.headers.Add(net::CanonicalHeaderKey(k), v);
  req.headers.Add("Content-Type", contentType);
  if (!contentEncoding.empty()) req.headers.Add("Content-Encoding", contentEncoding);

  // Send; the HTTP client bounds the whole exchange by the timeout.
  auto sent = http_.Do(req);
  count(path, byteCount);  // once sent, the bytes count whatever the outcome
  if (!sent) {
    out.err = sent.error();
    return out;
  }
  net::Response& r = *sent;

  // A redirect is refused; any other status above 299 is an error.
  if (isRedirect(r)) {
    out.err = net::RequestError(req, Error("api-client does not follow HTTP redirects"));
  } else if (r.statusCode > 299) {
    out.err = Error(Sprintf("HTTP Status Code: %s [sending %d bytes]", r.status, byteCount));
  }

  // One JSON value is decoded into the result place, whatever the status;
  // a decoding error only shows when the status was not one already.
  bool consumed = false;
  if (result && r.contentLength != 0 && method != "HEAD") {
    consumed = true;
    Status decodeErr;
    if (onlySpace(r.body)) {
      if (r.contentLength > 0) decodeErr = Error("unexpected EOF", ErrorKind::kEOF);
    } else {
      auto value = base::DecodeJsonAnswer(r.body);
      if (!value) {
        decodeErr = value.error();
      } else {
        try {
          decodeErr = result(*value);
        } catch (const nlohmann::json::exception& e) {
          decodeErr = Error(e.what());
        }
      }
    }
    if (out.err.ok() && !decodeErr.ok()) out.err = decodeErr;
  }

  // A body nobody asked for is worth a warning: it may mean the caller and
  // the API disagree about the call.
  if (out.err.ok() && !consumed && Log && !r.body.empty()) {
    Log->Warnf("%s %s unexpected payload[%d] %s", req.method, path, r.body.size(), quotedPreview(r.body));
  }
  out.resp = std::move(r);
  return out;
}

}  // namespace rdz::api
