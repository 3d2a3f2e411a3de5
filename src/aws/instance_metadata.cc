/*
 * Reads role credentials and the region over HTTP and turns the answers into values or errors.
 * Credentials and Region go through get, which first calls token and so settles whether reads
 * carry a session token, carry none, or fail at once. That outcome is kept between calls in token_
 * with its expiry, v1_ and unreachable_; the last two are not reset once set.
 * ReadCredentialsDocument and ParseIsoTime work without that state.
 */
#include "aws/instance_metadata.h"

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "aws/shared_files.h"
#include "base/format.h"
#include "base/quote.h"
#include "net/dial.h"
#include "net/transport.h"

namespace rdz::aws {
namespace {

constexpr size_t kMaxMetadataBytes = 64 << 10;

// Only the status goes into the text, not the body, which may hold a token or credentials.
std::string errorOf(const net::Response& r) { return "unexpected answer " + r.status; }

bool isTrue(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

// The answers to the token request that mean "version 1 only".
bool refusesTokens(int status) { return status == 403 || status == 404 || status == 405; }

}  // namespace

bool MetadataDisabled(const Environment& env) { return isTrue(env.Get("AWS_EC2_METADATA_DISABLED")); }

// A non-empty variable settles it, so "false" there overrides a "true" in the file. With the
// variable unset, a missing path, an unreadable file, an absent profile or an empty setting each
// leave the fallback on.
bool MetadataV1Disabled(const Environment& env) {
  std::string v = env.Get("AWS_EC2_METADATA_V1_DISABLED");
  if (!v.empty()) return isTrue(v);
  std::string path = SharedConfigFile(env);
  if (path.empty()) return false;
  auto ini = ReadIniFile(path);
  if (!ini) return false;
  const IniSection* profile = ConfigProfile(*ini, ProfileName(env));
  if (profile == nullptr) return false;
  const std::string* setting = IniValue(*profile, "ec2_metadata_v1_disabled");
  return setting != nullptr && isTrue(*setting);
}

// strptime stops after the seconds, and what remains must be a UTC mark. For
// "2025-12-15T15:30:05.25Z" the rest is ".25Z", i stops at 3, and erasing three characters leaves
// "Z". An offset such as "+02:00" gives nothing rather than a wrong instant.
std::optional<base::WallTime> ParseIsoTime(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  std::string rest(end);
  // Fractions of a second do not matter here.
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest.erase(0, i);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
  time_t secs = timegm(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return base::WallTime(std::chrono::seconds(secs));
}

Result<AwsCredentials> ReadCredentialsDocument(std::string_view body, const std::string& where) {
  // The answer carries the secret: a bad one is reported without its text.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Err(where + ": the answer is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing Code is accepted, so that documents that carry none can still be read.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Err(Sprintf("%s: code %s", where, base::Quote(code)));
  }
  AwsCredentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::nullopt, ""};
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) return Err(where + ": the answer holds no key pair");
  // Without an Expiration, Expires stays unset, which marks credentials that do not expire; an
  // unreadable one is an error so that it is not mistaken for that.
  if (std::string exp = text("Expiration"); !exp.empty()) {
    c.Expires = ParseIsoTime(exp);
    if (!c.Expires) return Err(Sprintf("%s: unreadable Expiration %s", where, base::Quote(exp)));
  }
  return c;
}

// Trailing slashes are cut because the request paths start with one; an endpoint ending in "/"
// would otherwise give "//latest/api/token". A null clock means the real one.
InstanceMetadata::InstanceMetadata(std::string endpoint, std::shared_ptr<net::Client> client,
                                   std::shared_ptr<base::Clock> clock, bool v1Disabled)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : base::RealClock()),
      v1Disabled_(v1Disabled) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

std::unique_ptr<InstanceMetadata> InstanceMetadata::FromEnvironment(const Environment& env,
                                                                    std::shared_ptr<base::Clock> clock) {
  if (MetadataDisabled(env)) return nullptr;
  std::string endpoint = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = kMetadataEndpoint;
  net::TransportSettings ts;
  ts.dial = [](base::CancelToken* cancel, const std::string& network, const std::string& address) {
    return net::Dial(cancel, network, address, kMetadataTimeout, kMetadataTimeout);
  };
  ts.responseHeaderTimeout = kMetadataTimeout;
  ts.maxResponseBodyBytes = kMaxMetadataBytes;
  ts.maxResponseHeaderBytes = kMaxMetadataBytes;
  ts.disableCompression = true;
  auto client = std::make_shared<net::Client>(std::make_shared<net::Transport>(std::move(ts)), kMetadataTimeout);
  return std::make_unique<InstanceMetadata>(std::move(endpoint), std::move(client), std::move(clock),
                                            MetadataV1Disabled(env));
}

// A stored failure is checked first, then version 1, then a cached token still within its
// lifetime; only when none applies does a request go out.
Result<std::string> InstanceMetadata::token() {
  if (unreachable_) return Err(*unreachable_);
  if (v1_) return std::string();
  if (!token_.empty() && clock_->Now() < tokenExpires_) return token_;
  net::Request req;
  req.method = "PUT";
  req.url = endpoint_ + "/latest/api/token";
  auto ttl = std::chrono::duration_cast<std::chrono::seconds>(kMetadataTokenTtl);
  req.headers.Add("X-aws-ec2-metadata-token-ttl-seconds", std::to_string(ttl.count()));
  // Taken before the request, so that a slow answer cannot stretch the assumed lifetime. With the
  // minute cut off below, a token asked for at 12:00:00 is replaced from 17:59:00 on.
  auto start = clock_->Now();
  auto r = client_->Do(req);
  if (!r) {
    unreachable_ = r.error();
    return Err(r.error());
  }
  if (refusesTokens(r->statusCode)) {
    if (!v1Disabled_) {
      v1_ = true;
      return std::string();
    }
    unreachable_ =
        Error(Sprintf("PUT %s: %s, and version 1 is disabled (AWS_EC2_METADATA_V1_DISABLED)", req.url, errorOf(*r)));
    return Err(*unreachable_);
  }
  // The body becomes a header value in get, so one that cannot be a field value is refused here.
  if (r->statusCode != 200 || r->body.empty() || !net::IsFieldValue(r->body)) {
    unreachable_ = Error(Sprintf("PUT %s: %s", req.url, errorOf(*r)));
    return Err(*unreachable_);
  }
  token_ = r->body;
  tokenExpires_ = start + ttl - std::chrono::minutes(1);
  return token_;
}

// An empty token means version 1 and sends no token header. A 401 drops the cached token, but this
// read still fails; the next one fetches a new token.
Result<std::string> InstanceMetadata::get(const std::string& path) {
  auto tok = token();
  if (!tok) return Err(tok.error());
  net::Request req;
  req.url = endpoint_ + path;
  if (!tok->empty()) req.headers.Add("X-aws-ec2-metadata-token", *tok);
  auto r = client_->Do(req);
  if (!r) return Err(r.error());
  if (r->statusCode == 401 && !v1_) token_.clear();  // run out: ask for a new one next time
  if (r->statusCode != 200) return Err(Sprintf("GET %s: %s", req.url, errorOf(*r)));
  return std::move(r->body);
}

Result<AwsCredentials> InstanceMetadata::Credentials() {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = get(base);
  if (!roles) return Err(roles.error());
  // Only the first line counts; without a newline, find returns npos and substr takes the whole
  // answer.
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  for (char c : role) {
    if (c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ') role.clear();
  }
  if (role.empty()) return Err(Sprintf("GET %s%s: no usable role name", endpoint_, base));
  auto body = get(base + role);
  if (!body) return Err(body.error());

  auto c = ReadCredentialsDocument(*body, Sprintf("GET %s%s%s", endpoint_, base, role));
  if (c) c->Source = "instance metadata";
  return c;
}

Result<std::string> InstanceMetadata::Region() {
  auto r = get("/latest/meta-data/placement/region");
  if (r && !r->empty() && net::IsFieldValue(*r) && r->find(' ') == std::string::npos) return r;
  // After a failed token request the second read would only return the same error. Other failures,
  // or an unusable answer, go on to the identity document.
  if (!r && unreachable_) return Err(r.error());
  auto doc = get("/latest/dynamic/instance-identity/document");
  if (!doc) return Err(doc.error());
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("region");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return Err(Sprintf("GET %s/latest/dynamic/instance-identity/document: no region in the answer", endpoint_));
}

}  // namespace rdz::aws
