// Where the AWS clients of this program find their credentials and region.
//
// Credentials, the first source that has them winning:
//  1. "environment": AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with
//     AWS_SESSION_TOKEN for temporary credentials;
//  2. "shared credentials file": the same keys in lower case
//     (aws_access_key_id, ...) in the profile's section of the shared
//     credentials file (shared_files.h);
//  3. "shared config file": those keys in the profile's section of the
//     shared config file;
//  4. "web identity": a role assumed with the token of
//     AWS_WEB_IDENTITY_TOKEN_FILE (web_identity.h);
//  5. "container": the endpoint of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
//     or _FULL_URI (container_credentials.h);
//  6. "instance metadata": the EC2 instance metadata service
//     (instance_metadata.h), unless AWS_EC2_METADATA_DISABLED is "true".
// A source that is not set up is passed over. One that is set up but gives
// no credentials (half a key pair, a refused role, a container endpoint that
// may not be used) ends the search: a broken setting never gives way
// silently to another identity. The error then names every source asked
// and why each gave none; it never holds a secret.
//
// Temporary credentials carry an expiry. A CredentialProvider asks the
// source that gave them again kRefreshAhead before they run out, and keeps
// the ones it has while they are valid if that fails.
//
// Region: AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the
// shared config file, then the metadata service.
//
// Thread-safety: a provider and its sources are used by one thread at a
// time; the functions are plain functions over values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "aws/instance_metadata.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"
#include "net/tls.h"

namespace rdz::aws {

// Credentials that run out sooner than this are fetched again.
inline constexpr base::Duration kRefreshAhead = std::chrono::minutes(5);
// After a failed renewal, the current credentials are used this long before
// the next attempt.
inline constexpr base::Duration kRefreshRetry = std::chrono::seconds(30);

// One place credentials can come from.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // The source's name, as AwsCredentials::Source and the errors give it.
  virtual std::string Name() const = 0;
  // Its credentials. An error of kind kNotFound when the source is not set
  // up here (the chain goes on), any other error when it is set up but gives
  // none (the chain stops). Error texts hold no secret.
  virtual Result<AwsCredentials> Fetch() = 0;
};

// What the sources that ask a service need.
struct ChainSettings {
  // Sends the web identity source's requests to the security token service
  // (the proxies and trusted roots of the program's service requests);
  // null: a plain client.
  std::shared_ptr<net::Client> stsClient;
  // The trusted roots for an https container endpoint; null: the system's.
  std::shared_ptr<net::TlsConfig> tls;
  // The base URL of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string containerEndpoint = "http://169.254.170.2";
  // The metadata service; null: not asked.
  std::shared_ptr<InstanceMetadata> metadata;
  std::shared_ptr<base::Clock> clock;  // null: the real one
};

// The six sources above, in their order.
std::vector<std::unique_ptr<CredentialSource>> DefaultCredentialSources(const Environment& env,
                                                                        const ChainSettings& settings);

// The chain with its cache: the first Get asks the sources in order and
// keeps the first credentials found and the source that gave them; later
// calls hand those out and renew them from that source kRefreshAhead before
// they expire. While a renewal fails and the current credentials are still
// valid, they are used (a WARN line says so, at most every kRefreshRetry);
// once they have expired the failure is returned.
class CredentialProvider {
 public:
  CredentialProvider(std::vector<std::unique_ptr<CredentialSource>> sources, std::shared_ptr<base::Clock> clock);

  Result<AwsCredentials> Get();

  // The credentials last handed out; null before the first success.
  const AwsCredentials* current() const { return creds_ ? &*creds_ : nullptr; }

 private:
  Result<AwsCredentials> resolve();
  Result<AwsCredentials> renew();

  std::vector<std::unique_ptr<CredentialSource>> sources_;
  std::shared_ptr<base::Clock> clock_;
  CredentialSource* source_ = nullptr;  // the one that gave creds_
  std::optional<AwsCredentials> creds_;
  base::WallTime retryAt_{};  // no renewal before this after a failure
};

// The region of the chain above; an error when no source names one.
// `metadata` is asked last (null: skipped).
Result<std::string> ResolveRegion(const Environment& env, InstanceMetadata* metadata);

}  // namespace rdz::aws
