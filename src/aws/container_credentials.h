// Container credentials: the credentials endpoint that a container's
// orchestrator (a task's agent, a pod identity agent) serves.
//
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is a path on the agent's fixed
// address (http://169.254.170.2); without it AWS_CONTAINER_CREDENTIALS_FULL_URI
// is a whole URL, which must be https or name a host whose every address is
// a loopback address or one of the agents' addresses (169.254.170.2,
// 169.254.170.23, fd00:ec2::23), so that the authorization token never
// travels in clear to another host. The "Authorization" header carries the
// content of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (read for every request:
// the agent replaces it), else AWS_CONTAINER_AUTHORIZATION_TOKEN. The answer
// is the JSON document of instance_metadata.h; an error answer may carry a
// "code" and a "message".
//
// Each request goes directly to the endpoint (never through a proxy) with a
// time-out of five seconds. Neither the token nor the credentials ever reach
// an error text.
//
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
#include "net/tls.h"
#include "net/url.h"

namespace rdz::aws {

inline constexpr base::Duration kContainerTimeout = std::chrono::seconds(5);

// Whether a FULL_URI may be asked with a token: nothing when it may, else
// why not.
Status CheckContainerEndpoint(const net::Url& u);

// Reads the endpoint's answer (GET `where`): the credentials of a 200 answer,
// else its status with the "code" and "message" of a JSON body.
Result<AwsCredentials> ReadContainerAnswer(int statusCode, std::string_view status, std::string_view body,
                                           const std::string& where, const std::vector<std::string>& secrets);

class ContainerSource final : public CredentialSource {
 public:
  // `relativeBase` is the base URL of a RELATIVE_URI; `tls` the trusted roots
  // for https (null: the system's).
  ContainerSource(const Environment& env, std::string relativeBase, std::shared_ptr<net::TlsConfig> tls);

  std::string Name() const override { return "container"; }
  Result<AwsCredentials> Fetch() override;

 private:
  Environment env_;
  std::string relativeBase_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace rdz::aws
