// The AWS credentials a request is signed with, as every source hands them
// out (the environment, the shared credentials file, the instance metadata
// service) and as the signer takes them.
//
// The secret key and the session token never go into an error text or a log.
// Thread-safety: a plain value.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"

namespace rdz::aws {

struct AwsCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;               // empty for long-term credentials
  std::optional<base::WallTime> Expires;  // set for credentials that expire
  std::string Source;                     // "environment", "shared credentials file", "instance metadata"
};

}  // namespace rdz::aws
