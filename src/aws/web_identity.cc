/*
 * Trades a web identity token for the temporary credentials of a role. Fetch drives it all: it
 * reads the settings and the token, picks the endpoint, builds the form body, posts it and hands
 * the answer to the XML reader. No token or credentials are kept between calls, so each Fetch
 * starts from the settings again. The error kind kNotFound is set only when no token file is
 * named, which lets a caller tell a source that is not set up from one that failed.
 */
#include "aws/web_identity.h"

#include <pugixml.hpp>

#include "aws/instance_metadata.h"
#include "aws/shared_files.h"
#include "base/format.h"
#include "base/percent.h"
#include "base/quote.h"
#include "net/transport.h"
#include "net/url.h"

namespace rdz::aws {
namespace {

constexpr base::Duration kStsTimeout = std::chrono::seconds(30);
constexpr const char* kAction = "AssumeRoleWithWebIdentity";

// A missing node or child gives an empty string, not an error, so callers test for empty.
std::string text(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

// The name AWS_ROLE_SESSION_NAME gives, else one of this program and the time.
std::string sessionName(const Environment& env, base::WallTime now) {
  std::string name = env.Get("AWS_ROLE_SESSION_NAME");
  if (!name.empty()) return name;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return Sprintf("ru-dedezorude-%d", secs);
}

}  // namespace

std::string StsEndpoint(const Environment& env) {
  for (const char* var : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
    // A variable set to the empty string counts as unset, and the next one is tried.
    if (std::string e = env.Get(var); !e.empty()) return e;
  }
  // Only the settings: the metadata service is not asked for a region here.
  auto region = ResolveRegion(env, nullptr);
  return region ? "https://sts." + *region + ".amazonaws.com" : "https://sts.amazonaws.com";
}

std::string AssumeRoleWithWebIdentityBody(const std::string& roleArn, const std::string& sessionName,
                                          const std::string& token) {
  // The three variable values are encoded because a raw '&' in one, say in a session name, would
  // start a new form field.
  return Sprintf("Action=%s&RoleArn=%s&RoleSessionName=%s&Version=2011-06-15&WebIdentityToken=%s", kAction,
                 base::PercentEncode(roleArn), base::PercentEncode(sessionName), base::PercentEncode(token));
}

Result<AwsCredentials> ReadAssumeRoleWithWebIdentityAnswer(int statusCode, std::string_view status,
                                                           std::string_view body,
                                                           const std::vector<std::string>& secrets) {
  pugi::xml_document doc;
  // The result is not acted on yet: an error answer need not be XML and is still reported by its
  // status.
  bool parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (statusCode != 200) {
    pugi::xml_node root = doc.child("ErrorResponse");
    pugi::xml_node error = root.child("Error");
    std::string code = parsed ? text(error, "Code") : "";
    std::string message = parsed ? text(error, "Message") : "";
    std::string requestId = parsed ? text(root, "RequestId") : "";
    // A 403 with Code AccessDenied, Message "no" and no RequestId ends as
    // "AssumeRoleWithWebIdentity: AccessDenied: no (status code 403)". Without a Code the HTTP
    // status text takes its place.
    std::string out = code.empty() ? std::string(status) : CleanServiceText(code, secrets);
    if (!message.empty()) out += ": " + CleanServiceText(message, secrets);
    out += Sprintf(" (status code %d", statusCode);
    if (!requestId.empty()) out += ", request id " + CleanServiceText(requestId, secrets);
    return Err(Sprintf("%s: %s)", kAction, out));
  }
  const std::string bad = std::string(kAction) + ": malformed answer: ";
  if (!parsed) return Err(bad + "not XML");
  pugi::xml_node creds =
      doc.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult").child("Credentials");
  if (!creds) return Err(bad + "no Credentials");
  AwsCredentials c{text(creds, "AccessKeyId"), text(creds, "SecretAccessKey"), text(creds, "SessionToken"),
                   std::nullopt, ""};
  // Absent and empty elements both arrive here as empty strings.
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty() || c.SessionToken.empty()) {
    return Err(bad + "the credentials are incomplete");
  }
  std::string expiration = text(creds, "Expiration");
  c.Expires = ParseIsoTime(expiration);
  // Expiration is the only text of a 200 answer that an error quotes; the key and token fields are
  // left out.
  if (!c.Expires) return Err(bad + "unreadable Expiration " + base::Quote(expiration));
  return c;
}

WebIdentitySource::WebIdentitySource(const Environment& env, std::shared_ptr<net::Client> client,
                                     std::shared_ptr<base::Clock> clock)
    : env_(env), client_(std::move(client)), clock_(clock ? std::move(clock) : base::RealClock()) {
  if (!client_) {
    net::TransportSettings ts;
    // 1 MiB, set only on the client made here; a client passed in keeps its own limits and
    // time-out.
    ts.maxResponseBodyBytes = 1 << 20;
    client_ = std::make_shared<net::Client>(std::make_shared<net::Transport>(std::move(ts)), kStsTimeout);
  }
}

Result<AwsCredentials> WebIdentitySource::Fetch() {
  const std::string tokenFile = env_.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string roleArn = env_.Get("AWS_ROLE_ARN");
  if (tokenFile.empty()) {
    // A role alone may be meant for another kind of source.
    return Err("AWS_WEB_IDENTITY_TOKEN_FILE not set", ErrorKind::kNotFound);
  }
  if (roleArn.empty()) return Err("AWS_WEB_IDENTITY_TOKEN_FILE set without AWS_ROLE_ARN");
  auto token = ReadTokenFile(tokenFile, kMaxWebIdentityTokenBytes);
  // The kind is set anew, so a token file that cannot be read is not taken for a source that is
  // not set up.
  if (!token) return Err(token.error().message(), ErrorKind::kGeneric);

  const std::string endpoint = StsEndpoint(env_);
  auto u = net::ParseUrl(endpoint);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Err("bad security token service endpoint " + base::Quote(net::RedactUrlText(endpoint)));
  }
  // A named local, since the request only borrows it: it must live until Do returns.
  const std::string body = AssumeRoleWithWebIdentityBody(roleArn, sessionName(env_, clock_->Now()), *token);
  net::Request req;
  req.method = "POST";
  req.url = u->scheme + "://" + u->host + (u->rawPath.empty() ? "/" : u->rawPath);
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = body;  // borrowed for the request
  auto resp = client_->Do(req);
  if (!resp) return Err(resp.error().message(), ErrorKind::kGeneric);
  // The token goes along as a secret to cut out, in case the service repeats it in its error text.
  auto c = ReadAssumeRoleWithWebIdentityAnswer(resp->statusCode, resp->status, resp->body, {*token});
  if (!c) return Err(c.error().message(), ErrorKind::kGeneric);
  return c;
}

}  // namespace rdz::aws
