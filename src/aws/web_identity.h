// Web identity: the credentials of a role assumed with a web identity token
// (a Kubernetes service account's projected token), from the security
// token service's AssumeRoleWithWebIdentity.
//
// Set up by AWS_WEB_IDENTITY_TOKEN_FILE together with AWS_ROLE_ARN; the
// session is named AWS_ROLE_SESSION_NAME, else "ru-dedezorude-" and the Unix
// time. The token file is read again for every request, since the cluster
// replaces it before it runs out. The request is not signed (the token is
// the proof): one POST of a form body to "/" of the endpoint, which is
// AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else
// https://sts.REGION.amazonaws.com for the region of the environment or the
// shared config file, else https://sts.amazonaws.com. The answer is an XML
// document; the credentials in it expire.
//
// Neither the token nor the credentials ever reach an error text.
// Thread-safety: a source is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credential_chain.h"
#include "aws/credentials.h"
#include "aws/environment.h"
#include "base/clock.h"
#include "net/http.h"

namespace rdz::aws {

// A token file larger than this is refused.
inline constexpr size_t kMaxWebIdentityTokenBytes = 64 << 10;

// The endpoint of the security token service as the environment sets it.
std::string StsEndpoint(const Environment& env);

// The form body of one AssumeRoleWithWebIdentity request.
std::string AssumeRoleWithWebIdentityBody(const std::string& roleArn, const std::string& sessionName,
                                          const std::string& token);

// Reads the service's answer: the credentials of a 200 answer, else the
// service's error (Code and Message of its XML body) with the status code
// and request id. `secrets` are cut out of any text taken from the answer.
Result<AwsCredentials> ReadAssumeRoleWithWebIdentityAnswer(int statusCode, std::string_view status,
                                                           std::string_view body,
                                                           const std::vector<std::string>& secrets);

class WebIdentitySource final : public CredentialSource {
 public:
  // `client` sends the requests (null: a plain client with a time-out of
  // 30 s); `clock` names the session.
  WebIdentitySource(const Environment& env, std::shared_ptr<net::Client> client, std::shared_ptr<base::Clock> clock);

  std::string Name() const override { return "web identity"; }
  Result<AwsCredentials> Fetch() override;

 private:
  Environment env_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace rdz::aws
