// The Parameter Store client: GetParametersByPath over the service's JSON
// protocol, signed with signature version 4.
//
// Each page is one POST of a JSON body to "/" of the endpoint
// (https://ssm.REGION.amazonaws.com, or AWS_ENDPOINT_URL_SSM, else
// AWS_ENDPOINT_URL), asking for the parameters directly under a path with
// secure strings decrypted. Credentials and region come from the chain of
// credential_chain.h; temporary credentials are fetched again shortly
// before they expire.
//
// The client runs before the network set-up, so it has a transport of its
// own: the proxies of HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and their lower
// case forms) and the system's trusted roots, or only those of the PEM file
// SSL_CERT_FILE names.
//
// Neither the secret key, the session token nor a parameter's value ever
// reaches an error text: the service's own error messages are cleaned of
// the credentials before they are passed on.
//
// Thread-safety: a client is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "aws/credential_chain.h"
#include "aws/credentials.h"
#include "aws/environment.h"
#include "aws/instance_metadata.h"
#include "aws/parameter_store.h"
#include "base/clock.h"
#include "base/json_answer.h"
#include "net/http.h"

namespace rdz::aws {

// Answers larger than this are refused before they are read to the end (a
// page holds at most ten values); those that are read are decoded within
// the bounds of base/json_answer.h.
inline constexpr size_t kMaxSsmAnswerBytes = base::kMaxJsonAnswerBytes;
inline constexpr base::Duration kSsmTimeout = std::chrono::seconds(60);

// The JSON body of one GetParametersByPath request (keys in sorted order;
// "NextToken" only when not empty).
std::string GetParametersByPathBody(const std::string& path, const std::string& nextToken);

// Reads the service's answer: a page for status 200, else the service's
// error ("__type" and "message" of its JSON body) with the status code.
// `secrets` are cut out of any text taken from the answer. An empty 200
// answer reads as "unexpected EOF".
Result<ParameterPage> ReadGetParametersByPathAnswer(int statusCode, std::string_view status, std::string_view body,
                                                    std::string_view requestId,
                                                    const std::vector<std::string>& secrets = {});

// The endpoint of the service in `region` as the environment sets it.
std::string SsmEndpoint(const Environment& env, const std::string& region);

class SsmClient final : public ParameterStore {
 public:
  // `credentials` has handed out its first credentials already.
  SsmClient(std::string endpoint, std::string region, std::unique_ptr<CredentialProvider> credentials,
            std::shared_ptr<net::Client> client, std::shared_ptr<base::Clock> clock);

  Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& nextToken) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }
  // The credentials the last request was signed with (the first ones before
  // any request).
  const AwsCredentials& credentials() const { return *credentials_->current(); }

 private:
  std::string endpoint_;
  std::string region_;
  std::unique_ptr<CredentialProvider> credentials_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<base::Clock> clock_;
};

// What NewSsmClient may be told besides the environment (tests).
struct SsmClientOptions {
  std::shared_ptr<base::Clock> clock;  // null: the real one
  // The base URL of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI; empty: the
  // agent's fixed address.
  std::string containerEndpoint;
};

// The client with the credentials and region the environment leads to.
Result<std::unique_ptr<SsmClient>> NewSsmClient(const Environment& env, const SsmClientOptions& options = {});

// NewSsmClient as the Parameter Store of the configuration: a failure is
// also logged at level ERROR (what the credential chain tried and why each
// source gave nothing), since the caller reports only that no client could
// be made.
Result<std::unique_ptr<ParameterStore>> NewParameterStoreFrom(const Environment& env,
                                                              const SsmClientOptions& options = {});

}  // namespace rdz::aws
