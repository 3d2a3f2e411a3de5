// The EC2 instance metadata service, version 2 only: a session token is
// asked for with a PUT, and every read carries it. From it come the
// credentials of the instance's role and the instance's region.
//
// Each call has a time-out of one second, so that a machine outside EC2
// gives up quickly, and goes directly to the service (never through a
// proxy). Once the token request has failed, later calls fail at once with
// the same error instead of waiting again.
//
// The credential chain (credential_chain.h) asks it last.
//
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"

namespace rdz::aws {

inline constexpr const char* kMetadataEndpoint = "http://169.254.169.254";
inline constexpr base::Duration kMetadataTimeout = std::chrono::seconds(1);
// How long a session token is asked to live.
inline constexpr base::Duration kMetadataTokenTtl = std::chrono::hours(6);

// Whether AWS_EC2_METADATA_DISABLED ("true" in any case) turns the metadata
// service off.
bool MetadataDisabled(const Environment& env);

class InstanceMetadata {
 public:
  // `endpoint` is the service's base URL; `client` sends the requests (with
  // its own time-out); `clock` tells when the session token runs out.
  InstanceMetadata(std::string endpoint, std::shared_ptr<net::Client> client, std::shared_ptr<base::Clock> clock);

  // The service at AWS_EC2_METADATA_SERVICE_ENDPOINT (else the standard
  // address) with the one-second time-out; null when
  // AWS_EC2_METADATA_DISABLED is "true".
  static std::unique_ptr<InstanceMetadata> FromEnvironment(const Environment& env,
                                                           std::shared_ptr<base::Clock> clock = nullptr);

  // The credentials of the first role listed under
  // /latest/meta-data/iam/security-credentials/.
  Result<AwsCredentials> Credentials();
  // /latest/meta-data/placement/region, else the "region" of the instance
  // identity document.
  Result<std::string> Region();

  const std::string& endpoint() const { return endpoint_; }

 private:
  Result<std::string> token();
  Result<std::string> get(const std::string& path);

  std::string endpoint_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<base::Clock> clock_;
  std::string token_;
  base::WallTime tokenExpires_{};
  std::optional<Error> unreachable_;
};

// Seconds since the epoch of an ISO 8601 UTC time ("2025-12-15T15:30:05Z");
// nothing when it does not read so.
std::optional<base::WallTime> ParseIsoTime(const std::string& text);

}  // namespace rdz::aws
