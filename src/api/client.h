// The HTTP client of the Norrith API: request core and statistics.
//
// One Client is created at start-up and shared by every task that talks to
// the API. makeRequest is the one request operation; the services in
// services.h are thin wrappers over it. Request bodies are encoded and
// gzip-compressed completely in memory; answers are read to their end.
//
// Requests and answers are the network module's own (net::Request and
// net::Response): a body goes down to the connection without a copy. The
// client sends through a net::Client with the overall time-out, over the
// process-wide transport or one given to NewClient.
//
// Threading: Headers, SetCompressionLevel, SetReadOnly and SetLog are for
// start-up, before requests are made; afterwards any thread may call
// makeRequest and GetStats (or ProcessStats) at the same time. The statistics have their own
// lock; the process-wide client registry has another, always taken first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/response.h"
#include "api/services.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "log/log.h"
#include "net/http.h"
#include "net/http_message.h"

namespace rdz::api {

// The API base URL (without a trailing "/") of clients made without one.
inline constexpr std::string_view kDefaultBaseURL = "https://api.norrith.com/api";
inline constexpr std::string_view APIVersion = "v2";
inline constexpr std::string_view ClientVersion = "v0.2.4";
// The agent string sent as "User-Agent".
std::string UserAgent();

// The overall bound of one request, sending to the end of the answer.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// A request body prepared by the caller: bytes with their content type and
// encoding, and whether the client should gzip them before sending.
class stream {
 public:
  // Borrows the bytes: they must outlive the request.
  static stream Over(std::string_view bytes, std::string contentType, std::string contentEncoding, bool gzipIt);
  static stream Owning(std::string bytes, std::string contentType, std::string contentEncoding, bool gzipIt);

  std::string_view data() const { return borrowed_ ? *borrowed_ : std::string_view(owned_); }
  std::size_t size() const { return data().size(); }
  const std::string& contentType() const { return contentType_; }
  const std::string& contentEncoding() const { return contentEncoding_; }
  bool gzipIt() const { return gzipIt_; }

 private:
  std::optional<std::string_view> borrowed_;
  std::string owned_;
  std::string contentType_;
  std::string contentEncoding_;
  bool gzipIt_ = false;
};

// A value written as JSON: appends exactly one JSON value to the writer.
using JsonValue = std::function<void(base::JsonWriter&)>;
// The body of a request: none, a prepared stream, or a value to write as JSON.
using Body = std::variant<std::monostate, stream, JsonValue>;
// Receives the one JSON value decoded from an answer; returns the error when
// the value does not have the expected shape.
using ResultPlace = std::function<Status(const nlohmann::json&)>;

// Request statistics: requests made, body bytes sent, bytes per kind.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> kinds;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Header name to value; every entry goes with every request. NewClient
  // enters the five defaults; callers may add more before the first request.
  std::vector<std::pair<std::string, std::string>> Headers;

  AgentsService Agents{this};
  EventsService Events{this};
  MetricsService Metrics{this};

  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  int compressionLevel() const { return compressionLevel_; }
  // While set, methods other than GET and HEAD answer "200 OK" at once and
  // send nothing.
  void SetReadOnly(bool flag) { readOnly_ = flag; }
  // Replaces the logger that unexpected answer bodies are reported to, in
  // its Warn family (nullptr, the initial value: discard them).
  void SetLog(std::shared_ptr<log::Logger> logger) { Log = std::move(logger); }
  std::shared_ptr<log::Logger> Log;

  // Sends one request: method, a path relative to the API version (it may
  // carry its own query), query parameters, the body, and where to decode
  // a JSON answer. Never retries; every failure is in the result.
  ApiResult makeRequest(std::string_view method, std::string_view path, const std::map<std::string, std::string>& params,
                        Body body, const ResultPlace& result);

  // Encodes a value as JSON into a stream that asks to be gzipped.
  Result<stream> streamJson(const JsonValue& value) const;
  // Compresses the whole stream into one gzip member at compressionLevel.
  Result<std::string> gzipStream(const stream& s) const;

  Stats GetStats() const;

  // The base URL every request path is appended to.
  const std::string& baseURL() const { return baseURL_; }

 private:
  friend std::shared_ptr<Client> NewClient(std::string token, std::shared_ptr<net::RoundTripper> transport,
                                           std::string baseURL);
  Client(std::string token, std::shared_ptr<net::RoundTripper> transport, std::string baseURL);

  void count(std::string_view path, uint64_t bytes);

  net::Client http_;  // kRequestTimeout over the transport
  std::string token_;
  std::string baseURL_;
  bool gzipEnabled_ = true;
  int compressionLevel_ = -1;
  bool readOnly_ = false;

  mutable std::mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;
  uint64_t requestCount_ = 0;
};

// Makes a client with the default headers for the token and registers it.
// Without a transport it sends through the network module's process-wide
// transport (see net/setup.h), looked up at each request so that a later
// network set-up reaches it. `baseURL` has no trailing "/"; start-up gives
// the api-uri option.
std::shared_ptr<Client> NewClient(std::string token, std::shared_ptr<net::RoundTripper> transport = nullptr,
                                  std::string baseURL = std::string(kDefaultBaseURL));

// The process default request statistics: summed over every client ever
// made (start-up hands them to the self-metrics).
Stats ProcessStats();

// "" for no parameters, else "?" and the form-encoded pairs in key order.
std::string buildQueryString(const std::map<std::string, std::string>& params);

// Decompresses one whole gzip member.
Result<std::string> unGzipPayload(std::string_view bytes);

// The request kind under which a path is counted: its first segment, or "_".
std::string RequestKind(std::string_view path);

}  // namespace rdz::api
