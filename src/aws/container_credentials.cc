/*
 * Fetches AWS credentials over HTTP from the endpoint named by the container environment
 * variables. Fetch reads those variables on each call, forms the URL, checks a full URL with
 * CheckContainerEndpoint, picks up the authorization token and sends the request through the
 * client that the constructor set up. ReadContainerAnswer then turns the answer into credentials
 * or an error. The endpoint check comes before the token is read, so a refused address ends the
 * call early.
 */
#include "aws/container_credentials.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "aws/instance_metadata.h"
#include "aws/shared_files.h"
#include "base/format.h"
#include "base/quote.h"
#include "net/dial.h"
#include "net/http_message.h"
#include "net/transport.h"

namespace rdz::aws {
namespace {

// 65,536 bytes, applied separately to the headers and the body of an answer.
constexpr size_t kMaxContainerAnswerBytes = 64 << 10;
constexpr size_t kMaxAuthorizationBytes = 16 << 10;

bool allowedAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || a == 0xA9FEAA02 /* 169.254.170.2 */ || a == 0xA9FEAA17 /* 169.254.170.23 */;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    in6_addr agent{};
    inet_pton(AF_INET6, "fd00:ec2::23", &agent);
    return IN6_IS_ADDR_LOOPBACK(&a) || std::memcmp(&a, &agent, sizeof a) == 0;
  }
  return false;
}

// The URL as an error shows it: without user information or query.
std::string shown(const net::Url& u) { return u.scheme + "://" + u.host + u.rawPath; }

}  // namespace

// https passes without a look at the address. Plain http needs a name that resolves, and only to
// addresses that allowedAddress accepts.
Status CheckContainerEndpoint(const net::Url& u) {
  if (u.scheme == "https") return OkStatus();
  if (u.scheme != "http") return Error("the scheme must be http or https");
  addrinfo hints{};
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = u.Hostname();
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error(Sprintf("cannot resolve %s: %s", base::Quote(host), gai_strerror(rc)));
  bool allowed = res != nullptr;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) allowed = allowed && allowedAddress(ai->ai_addr);
  freeaddrinfo(res);
  if (!allowed) {
    return Error(
        Sprintf("%s is not a loopback or container agent address (plain http is allowed only to those; "
                "use https)",
                base::Quote(host)));
  }
  return OkStatus();
}

// Only status 200 is read as credentials; other codes, 204 included, become an error. The
// service's own code and message are added to it after CleanServiceText has gone over them with
// the given secrets.
Result<AwsCredentials> ReadContainerAnswer(int statusCode, std::string_view status, std::string_view body,
                                           const std::string& where, const std::vector<std::string>& secrets) {
  if (statusCode == 200) return ReadCredentialsDocument(body, where);
  std::string out = where + ": unexpected answer " + std::string(status);
  // Parsing is set not to throw, so a body that is not JSON just adds nothing to the error.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    for (const char* key : {"code", "message"}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        out += Sprintf(" (%s %s)", key, base::Quote(CleanServiceText(it->get<std::string>(), secrets)));
      }
    }
  }
  return Err(out);
}

ContainerSource::ContainerSource(const Environment& env, std::string relativeBase, std::shared_ptr<net::TlsConfig> tls)
    : env_(env), relativeBase_(std::move(relativeBase)) {
  while (!relativeBase_.empty() && relativeBase_.back() == '/') relativeBase_.pop_back();
  net::TransportSettings ts;
  // The same time limit goes to the dial, the TLS handshake, the wait for headers and the client
  // as a whole.
  ts.dial = [](base::CancelToken* cancel, const std::string& network, const std::string& address) {
    return net::Dial(cancel, network, address, kContainerTimeout, kContainerTimeout);
  };
  ts.tls = tls ? std::move(tls) : std::make_shared<net::TlsConfig>();
  ts.tlsHandshakeTimeout = kContainerTimeout;
  ts.responseHeaderTimeout = kContainerTimeout;
  ts.maxResponseBodyBytes = kMaxContainerAnswerBytes;
  ts.maxResponseHeaderBytes = kMaxContainerAnswerBytes;
  ts.disableCompression = true;
  client_ = std::make_shared<net::Client>(std::make_shared<net::Transport>(std::move(ts)), kContainerTimeout);
}

Result<AwsCredentials> ContainerSource::Fetch() {
  const std::string relative = env_.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = env_.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (relative.empty() && full.empty()) {
    // kNotFound marks the case where neither variable is set, so a caller can tell it from an
    // endpoint that is set but fails.
    return Err("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI not set",
               ErrorKind::kNotFound);
  }
  // The relative variable wins when both are set.
  const char* var = relative.empty() ? "AWS_CONTAINER_CREDENTIALS_FULL_URI" : "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
  const std::string text = relative.empty() ? full : relativeBase_ + (relative.front() == '/' ? "" : "/") + relative;
  auto u = net::ParseUrl(text);
  // shown needs a parsed URL, so this error names just the variable and leaves out its text.
  if (!u || u->host.empty()) return Err(Sprintf("%s does not give a usable URL", var));
  // With a relative path the scheme and host come from relativeBase_, so the address check is for
  // the full URL only.
  if (relative.empty()) {
    if (Status s = CheckContainerEndpoint(*u); !s.ok())
      return Err(s->Wrap(Sprintf("%s %s", var, base::Quote(shown(*u)))));
  }

  std::string authorization;
  // A token file goes before the token variable, and a file that cannot be read is an error rather
  // than a reason to try the variable.
  if (std::string file = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = ReadTokenFile(file, kMaxAuthorizationBytes);
    // Only the text is passed on, so the kind of the file error, such as a missing file, is not
    // carried over to the caller.
    if (!t) return Err(t.error().Wrap("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE").message());
    authorization = *t;
  } else {
    authorization = env_.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A line break in the token would end the header early, so such a token is refused before the
  // request is built.
  if (!net::IsFieldValue(authorization)) return Err("the authorization token holds characters a header cannot carry");

  net::Request req;
  req.url = u->scheme + "://" + u->host + u->RequestURI();
  if (!authorization.empty()) req.headers.Add("Authorization", authorization);
  auto resp = client_->Do(req);
  if (!resp) return Err(resp.error().message());
  // The token is passed along as a secret for cleaning the text that the service sends back.
  return ReadContainerAnswer(resp->statusCode, resp->status, resp->body, "GET " + shown(*u), {authorization});
}

}  // namespace rdz::aws
