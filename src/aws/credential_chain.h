// Where the AWS clients of this program find their credentials and region.
//
// Credentials, the first source that has them winning:
//  1. the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with
//     AWS_SESSION_TOKEN for temporary credentials;
//  2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
//     ~/.aws/credentials), section AWS_PROFILE or "default";
//  3. the EC2 instance metadata service (see instance_metadata.h), unless
//     AWS_EC2_METADATA_DISABLED is "true".
// Region: AWS_REGION, AWS_DEFAULT_REGION, the shared config file
// (AWS_CONFIG_FILE, else ~/.aws/config; section "[profile NAME]", or
// "[default]" for the default profile), then the metadata service.
//
// Secrets (the secret key, the session token) never go into an error text.
// Thread-safety: plain functions over values; the metadata service handed
// in is used by one thread at a time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "aws/instance_metadata.h"
#include "base/error.h"

namespace rdz::aws {

// One INI-style file as the shared files use it: section -> key -> value.
// Keys and section names are trimmed; "#" and ";" start comment lines.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

// The file's sections, or nothing when it cannot be read (absent, or larger
// than 1 MiB).
std::optional<IniFile> ReadIniFile(const std::string& path);

// The credentials of the chain above; an error naming the sources tried when
// none has them. `metadata` is asked last (null: skipped).
Result<AwsCredentials> ResolveCredentials(const Environment& env, InstanceMetadata* metadata);

// The region of the chain above; an error when no source names one.
Result<std::string> ResolveRegion(const Environment& env, InstanceMetadata* metadata);

}  // namespace rdz::aws
