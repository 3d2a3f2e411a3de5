// The EC2 instance metadata service. Version 2 first: a session token is
// asked for with a PUT, and every read carries it. A service that refuses
// the token request with 403, 404 or 405 speaks only version 1, whose reads
// carry no token; that fallback is off when AWS_EC2_METADATA_V1_DISABLED
// (or "ec2_metadata_v1_disabled" in the profile of the shared config file)
// is "true". From the service come the credentials of the instance's role
// and the instance's region.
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
#include <string_view>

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
// Whether the fallback to version 1 is off: AWS_EC2_METADATA_V1_DISABLED,
// else "ec2_metadata_v1_disabled" in the shared config file's profile, is
// "true" (in any case).
bool MetadataV1Disabled(const Environment& env);

class InstanceMetadata {
 public:
  // `endpoint` is the service's base URL; `client` sends the requests (with
  // its own time-out); `clock` tells when the session token runs out;
  // `v1Disabled` turns the fallback to version 1 off.
  InstanceMetadata(std::string endpoint, std::shared_ptr<net::Client> client, std::shared_ptr<base::Clock> clock,
                   bool v1Disabled = false);

  // The service at AWS_EC2_METADATA_SERVICE_ENDPOINT (else the standard
  // address) with the one-second time-out and the fallback setting of
  // MetadataV1Disabled; null when AWS_EC2_METADATA_DISABLED is "true".
  static std::unique_ptr<InstanceMetadata> FromEnvironment(const Environment& env,
                                                           std::shared_ptr<base::Clock> clock = nullptr);

  // The credentials of the first role listed under
  // /latest/meta-data/iam/security-credentials/.
  Result<AwsCredentials> Credentials();
  // /latest/meta-data/placement/region, else the "region" of the instance
  // identity document.
  Result<std::string> Region();

  const std::string& endpoint() const { return endpoint_; }
  // Whether the service turned out to speak only version 1.
  bool speaksV1() const { return v1_; }

 private:
  // The session token; "" once the service turned out to speak version 1.
  Result<std::string> token();
  Result<std::string> get(const std::string& path);

  std::string endpoint_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<base::Clock> clock_;
  bool v1Disabled_;
  bool v1_ = false;  // reads go without a token
  std::string token_;
  base::WallTime tokenExpires_{};
  std::optional<Error> unreachable_;
};

// The JSON document of temporary credentials that the metadata service and
// the container endpoint answer with: "AccessKeyId", "SecretAccessKey",
// "Token" and "Expiration", and, from the metadata service, "Code"
// ("Success"). Errors start with `where` and never quote the document.
Result<AwsCredentials> ReadCredentialsDocument(std::string_view body, const std::string& where);

// Seconds since the epoch of an ISO 8601 UTC time ("2025-12-15T15:30:05Z");
// nothing when it does not read so.
std::optional<base::WallTime> ParseIsoTime(const std::string& text);

}  // namespace rdz::aws
