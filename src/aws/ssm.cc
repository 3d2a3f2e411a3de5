/*
 * Builds, sends and reads signed GetParametersByPath requests. NewSsmClient prepares one HTTP
 * client with the environment's proxies and roots, shares it with the credential chain, and
 * returns a client once credentials and a region are found. Each GetParametersByPath call then
 * asks the provider for credentials, signs a JSON body, posts that same body and hands the answer
 * to ReadGetParametersByPathAnswer, which touches no network. Paging is left to the caller, who
 * passes a page's NextToken to the next call until it is empty.
 */
#include "aws/ssm.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "aws/credential_chain.h"
#include "aws/shared_files.h"
#include "aws/sigv4.h"
#include "base/format.h"
#include "base/json_answer.h"
#include "base/quote.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/proxy_env.h"
#include "net/tls.h"
#include "net/transport.h"
#include "net/url.h"

namespace rdz::aws {
namespace {

using nlohmann::json;

constexpr const char* kService = "ssm";
constexpr const char* kTarget = "AmazonSSM.GetParametersByPath";
constexpr const char* kContentType = "application/x-amz-json-1.1";
constexpr size_t kMaxPemBytes = 16 << 20;

// An empty first variable counts as unset, so HTTP_PROXY="" still lets http_proxy apply.
std::string firstOf(const Environment& env, const char* a, const char* b) {
  std::string v = env.Get(a);
  return v.empty() ? env.Get(b) : v;
}

std::string clean(std::string text, const std::vector<std::string>& secrets) {
  return CleanServiceText(std::move(text), secrets);
}

// "com.amazonaws.ssm#ParameterNotFound:http://..." -> "ParameterNotFound".
std::string shortType(std::string t) {
  if (size_t colon = t.find(':'); colon != std::string::npos) t.resize(colon);
  if (size_t hash = t.rfind('#'); hash != std::string::npos) t.erase(0, hash + 1);
  return t;
}

// Callers pass fixed texts, a fault's position or a parameter's name as `why`, and must keep
// parameter values out of it.
Error malformed(const std::string& why) { return Error("malformed GetParametersByPath answer: " + why); }

}  // namespace

std::string GetParametersByPathBody(const std::string& path, const std::string& nextToken) {
  json body = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  if (!nextToken.empty()) body["NextToken"] = nextToken;
  // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw on
  // them.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ParameterPage> ReadGetParametersByPathAnswer(int statusCode, std::string_view status, std::string_view body,
                                                    std::string_view requestId,
                                                    const std::vector<std::string>& secrets) {
  if (statusCode == 200 && body.empty()) return Err("unexpected EOF", ErrorKind::kEOF);

  // Within the bounds of every JSON answer. The parser's own messages quote
  // the input, which may hold values: only the position of a fault is
  // reported.
  json doc;
  // A fault is kept, not returned at once: an HTML page with status 502 is to be reported by its
  // status, not as malformed JSON.
  std::optional<std::string> parseFault;
  if (auto decoded = base::DecodeJsonAnswer(body, base::JsonFaultText::kPositionOnly)) {
    doc = std::move(*decoded);
  } else {
    parseFault = decoded.error().message();
  }

  if (statusCode != 200) {
    std::string type, message;
    if (!parseFault && doc.is_object()) {
      for (const char* key : {"__type", "code", "Code"}) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) {
          type = shortType(it->get<std::string>());
          break;
        }
      }
      for (const char* key : {"message", "Message"}) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) {
          message = it->get<std::string>();
          break;
        }
      }
    }
    // Without a type the status text stands in, as in "502 Bad Gateway (status code 502)". Type,
    // message and request id come from the answer, so each is cleaned.
    std::string text = type.empty() ? std::string(status) : clean(type, secrets);
    if (!message.empty()) text += ": " + clean(message, secrets);
    text += Sprintf(" (status code %d", statusCode);
    if (!requestId.empty()) text += ", request id " + clean(std::string(requestId), secrets);
    text += ")";
    return Err("GetParametersByPath: " + text);
  }

  if (parseFault) return Err(malformed(*parseFault));
  if (!doc.is_object()) return Err(malformed("not a JSON object"));
  ParameterPage page;
  // A missing or null list is an empty page, while one of another type is an error. One bad entry
  // fails the whole page, so the caller cannot take a partial list for a complete one.
  if (auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Err(malformed("\"Parameters\" is not a list"));
    page.Parameters.reserve(it->size());
    for (const auto& p : *it) {
      if (!p.is_object()) return Err(malformed("a parameter is not a JSON object"));
      auto name = p.find("Name");
      auto value = p.find("Value");
      if (name == p.end() || !name->is_string()) return Err(malformed("a parameter without a name"));
      // An empty string is a valid value. The error may name the parameter but must not quote what
      // stood in place of the text.
      if (value == p.end() || !value->is_string()) {
        return Err(malformed("the parameter " + base::Quote(name->get<std::string>()) + " has no text value"));
      }
      page.Parameters.push_back(Parameter{name->get<std::string>(), value->get<std::string>()});
    }
  }
  if (auto it = doc.find("NextToken"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Err(malformed("\"NextToken\" is not a string"));
    page.NextToken = it->get<std::string>();
  }
  return page;
}

std::string SsmEndpoint(const Environment& env, const std::string& region) {
  std::string e = firstOf(env, "AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL");
  return e.empty() ? "https://ssm." + region + ".amazonaws.com" : e;
}

SsmClient::SsmClient(std::string endpoint, std::string region, std::unique_ptr<CredentialProvider> credentials,
                     std::shared_ptr<net::Client> client, std::shared_ptr<base::Clock> clock)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

Result<ParameterPage> SsmClient::GetParametersByPath(const std::string& path, const std::string& nextToken) {
  auto u = net::ParseUrl(endpoint_);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Err("bad Parameter Store endpoint " + base::Quote(net::RedactUrlText(endpoint_)));
  }
  // Asked for on every call, since the provider may have to replace credentials that are about to
  // expire.
  auto creds = credentials_->Get();
  if (!creds) return Err(creds.error());

  // The host as signed: without the scheme's own port.
  std::string host = u->host;
  // u->host still has its port here. "ssm.example:443" under https is signed as "ssm.example",
  // while port 8443 stays; rfind finds the port's colon even after an IPv6 address.
  if (!u->Port().empty() && u->Port() == net::DefaultPort(u->scheme)) host.resize(host.rfind(':'));
  const std::string body = GetParametersByPathBody(path, nextToken);
  SigningRequest sreq;
  sreq.method = "POST";
  // The signer expects a path that is not yet percent-encoded; the URL below is built from rawPath
  // instead.
  sreq.path = u->path.empty() ? "/" : u->path;
  sreq.headers = {{"Content-Type", kContentType}, {"Host", host}, {"X-Amz-Target", kTarget}};
  // The view needs `body` to outlive Sign, and the same string is sent below because the signature
  // covers its hash.
  sreq.body = body;
  Sign(sreq, *creds, region_, kService, clock_->Now());

  net::Request req;
  req.method = "POST";
  req.url = u->scheme + "://" + u->host + (u->rawPath.empty() ? "/" : u->rawPath);
  // Sign has appended the date, any session token and the authorization by now; copying the fields
  // earlier would send the request unsigned.
  for (auto& [name, value] : sreq.headers) req.headers.Add(name, value);
  req.body = body;
  auto resp = client_->Do(req);
  if (!resp) {
    // The connection ended (or was reset) before any answer.
    if (resp.error().kind() == ErrorKind::kEOF || resp.error().kind() == ErrorKind::kReset) {
      return Err("unexpected EOF", ErrorKind::kEOF);
    }
    return Err(resp.error());
  }
  return ReadGetParametersByPathAnswer(resp->statusCode, resp->status, resp->body,
                                       resp->headers.Get("X-Amzn-RequestId"),
                                       {creds->SecretAccessKey, creds->SessionToken});
}

Result<std::unique_ptr<SsmClient>> NewSsmClient(const Environment& env, const SsmClientOptions& options) {
  std::shared_ptr<base::Clock> clock = options.clock ? options.clock : base::RealClock();

  // The transport of the service's requests, which the security token
  // service's share: the environment's proxies and trusted roots.
  net::TransportSettings ts;
  net::EnvProxyConfig proxies;
  proxies.httpProxy = firstOf(env, "HTTP_PROXY", "http_proxy");
  proxies.httpsProxy = firstOf(env, "HTTPS_PROXY", "https_proxy");
  proxies.noProxy = firstOf(env, "NO_PROXY", "no_proxy");
  ts.proxy = net::EnvProxyFunc(proxies);
  ts.dial = [](base::CancelToken* cancel, const std::string& network, const std::string& address) {
    return net::Dial(cancel, network, address, net::kDialTimeout, kSsmTimeout);
  };
  ts.tls = std::make_shared<net::TlsConfig>();
  if (std::string file = env.Get("SSL_CERT_FILE"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::string pem(kMaxPemBytes, '\0');
    in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
    // A file that cannot be opened gives a count of 0 and so an empty text, which ends in the
    // error below just as a file without certificates does.
    pem.resize(static_cast<size_t>(in.gcount()));
    if (ts.tls->SetRootsFromPem(pem) == 0) {
      return Err(Sprintf("SSL_CERT_FILE %s holds no usable certificate", base::Quote(file)));
    }
  }
  // Kept for the chain, since `ts` is moved into the transport below.
  std::shared_ptr<net::TlsConfig> tls = ts.tls;
  ts.tlsHandshakeTimeout = std::chrono::seconds(15);
  ts.responseHeaderTimeout = std::chrono::seconds(30);
  ts.idleConnTimeout = std::chrono::seconds(90);
  ts.maxResponseBodyBytes = kMaxSsmAnswerBytes;
  auto client = std::make_shared<net::Client>(std::make_shared<net::Transport>(std::move(ts)), kSsmTimeout);

  ChainSettings chain;
  chain.stsClient = client;
  chain.tls = tls;
  if (!options.containerEndpoint.empty()) chain.containerEndpoint = options.containerEndpoint;
  chain.metadata = InstanceMetadata::FromEnvironment(env, clock);
  chain.clock = clock;
  auto credentials = std::make_unique<CredentialProvider>(DefaultCredentialSources(env, chain), clock);
  // The first fetch happens here so that missing credentials fail the creation, and because
  // SsmClient::credentials() dereferences the provider's current ones.
  auto creds = credentials->Get();
  if (!creds) return Err(creds.error());
  // Comes after the credentials, so a metadata service that failed to give any is not waited for a
  // second time.
  auto region = ResolveRegion(env, chain.metadata.get());
  if (!region) return Err(region.error());

  // Built in its own statement, before `region` is moved from.
  std::string endpoint = SsmEndpoint(env, *region);
  return std::make_unique<SsmClient>(std::move(endpoint), std::move(*region), std::move(credentials), std::move(client),
                                     std::move(clock));
}

Result<std::unique_ptr<ParameterStore>> NewParameterStoreFrom(const Environment& env, const SsmClientOptions& options) {
  auto c = NewSsmClient(env, options);
  if (!c) {
    log::Output(log::kError, "ERROR", "cannot create the Parameter Store client: " + c.error().message(),
                log::SourceLoc::current());
    return Err(c.error());
  }
  return std::unique_ptr<ParameterStore>(std::move(*c));
}

Result<std::unique_ptr<ParameterStore>> NewParameterStore() { return NewParameterStoreFrom(Environment::Process()); }

}  // namespace rdz::aws
